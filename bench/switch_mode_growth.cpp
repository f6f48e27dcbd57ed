// The growth mode of bench_switch: memory and libobs's allocations along
// many switches, each read at rest (see switch_bench.cpp).

#include "switch_common.h"

#include <util/bmem.h>

#include <cstdio>
#include <thread>

#include <malloc.h>

namespace switch_bench_parts {

int run_growth(const options &opt)
{
	bench_host b;
	if (!b.start(opt))
		return 1;
	watched *w = b.make_transition(opt.clip, 1);
	if (!w || b.frame_count(w->source) < 2) {
		fprintf(stderr, "the module did not load %s\n", opt.clip.c_str());
		return 1;
	}
	b.begin(w);
	b.hold(w, long(sample_count()) - 1, opt.hold, 5s);
	for (int i = 1; i <= opt.switches; i++) {
		long start = b.new_run(w);
		long end = start < 0 ? -1 : b.hold(w, start, opt.hold, 5s);
		if (end < 0) {
			fprintf(stderr, "switch %d: no run or no picture\n", i);
			return 1;
		}
		if (i == 20 || i % 50 == 0 || i == opt.switches) {
			// Measured at rest: the transition off the output, so its
			// playback is stopped and freed by the module's reaper.
			b.host->set_output(b.scene_a);
			std::this_thread::sleep_for(1s);
			char key[64];
			snprintf(key, sizeof(key), "rss_kib_after_%d", i);
			emit(key, rss_kib());
			// Bytes malloc has handed out and not had back: a leak grows
			// this, memory the allocator merely keeps does not.
			snprintf(key, sizeof(key), "heap_kib_after_%d", i);
			emit(key, heap_kib());
			struct mallinfo2 heap = mallinfo2();
			// What malloc holds from the system (in use or kept).
			snprintf(key, sizeof(key), "heap_held_kib_after_%d", i);
			emit(key, double(heap.arena + heap.hblkhd) / 1024.0);
			// Memory malloc keeps for reuse comes and goes with the
			// threads' arenas; handed back, what stays resident is what
			// is in use (or lost to fragmentation).
			malloc_trim(0);
			snprintf(key, sizeof(key), "rss_trimmed_kib_after_%d", i);
			emit(key, rss_kib());
			snprintf(key, sizeof(key), "libobs_allocations_after_%d", i);
			emit(key, double(bnum_allocs()));
			b.host->set_output(w->source);
		}
		// Neither the host's log record nor ours may grow the process.
		b.host->clear_logs();
		clear_samples();
	}
	emit("leaked_allocations", double(b.shutdown()));
	return 0;
}

} // namespace switch_bench_parts
