// The one mode of bench_switch: one whole switch, then the process's peak
// resident memory (see switch_bench.cpp).

#include "switch_common.h"

#include <cstdio>

#include <sys/resource.h>

namespace switch_bench_parts {

// Runs one switch per process, since the peak it emits covers the process's whole life, host start
// and clip loading included; "none" gives the figure without a clip.
int run_one(const options &opt)
{
	bench_host b;
	if (!b.start(opt))
		return 1;
	bool none = opt.clip == "none";
	watched *w = b.make_transition(none ? "" : opt.clip, 1);
	if (!w)
		return 1;
	long long count = b.frame_count(w->source);
	if (!none && count < 2) {
		fprintf(stderr, "the module did not load %s\n", opt.clip.c_str());
		return 1;
	}
	// Taken before the switch begins, so the wait can start from its first frames.
	size_t from = sample_count();
	b.begin(w);
	long end;
	if (none) {
		// No clip picture marks an end here, so three seconds of output are counted: 180 frames at
		// 60 fps.
		end = b.frames(w, long(from), int(opt.fps) * 3);
	} else {
		auto limit = whole_run_limit(count, opt.fps);
		end = b.hold(w, long(from), int(count) + 1, limit);
	}
	if (end < 0) {
		fprintf(stderr, "the switch did not end\n");
		return 1;
	}
	rusage usage{};
	getrusage(RUSAGE_SELF, &usage);
	// Linux reports ru_maxrss in KiB, so it needs no conversion.
	emit("peak_rss_kib", double(usage.ru_maxrss));
	emit("leaked_allocations", double(b.shutdown()));
	return 0;
}

} // namespace switch_bench_parts
