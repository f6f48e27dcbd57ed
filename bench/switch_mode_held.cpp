// The held mode of bench_switch: the memory a transition holds without a
// clip and with one, at rest and in a run (see switch_bench.cpp).

#include "switch_common.h"

#include <algorithm>
#include <cstdio>
#include <thread>

namespace switch_bench_parts {

namespace {

// Memory read at one moment: malloc's bytes in use and resident memory.
struct memory_reading {
	double heap = heap_kib();
	double rss = rss_kib();

	// Emits what was added since base as "<name>_heap_kib" and "<name>_rss_kib".
	void emit_since(const memory_reading &base, const char *name) const
	{
		char key[96];
		snprintf(key, sizeof(key), "%s_heap_kib", name);
		emit(key, heap - base.heap);
		snprintf(key, sizeof(key), "%s_rss_kib", name);
		emit(key, rss - base.rss);
	}
};

// Time for what the host and the module do in the background to settle
// (a standby filling its lead, a retired playback being freed) before
// memory is read.
constexpr auto settle = 1s;

// A transition without a clip, in the same three states (the reference):
// what libobs itself holds for a transition, such as the textures it
// renders the two scenes into.
bool held_without_clip(bench_host &b)
{
	memory_reading base;
	watched *plain = b.make_transition("", 1);
	if (!plain)
		return false;
	std::this_thread::sleep_for(settle);
	memory_reading().emit_since(base, "plain_created");
	b.begin(plain);
	if (b.frames(plain, long(sample_count()) - 1, 60) < 0)
		return false;
	memory_reading().emit_since(base, "plain_run");
	b.host->set_output(b.scene_a);
	std::this_thread::sleep_for(settle);
	memory_reading().emit_since(base, "plain_rest");
	return true;
}

// The transition with the clip: inactive and ready once created, in the
// middle of a run (the run's playback with its picture queue, the
// standby for the next run, the picture on screen), and inactive and
// ready again after the run.
bool held_with_clip(bench_host &b, const std::string &clip)
{
	memory_reading base;
	watched *w = b.make_transition(clip, 1);
	long long count = w ? b.frame_count(w->source) : 0;
	if (!w || count < 2 || !quorvel_host::wait_until_ready(w->source, 30s)) {
		fprintf(stderr, "the module did not load %s\n", clip.c_str());
		return false;
	}
	std::this_thread::sleep_for(settle);
	memory_reading().emit_since(base, "clip_created");
	size_t from = sample_count();
	b.begin(w);
	int middle = int(std::min<long long>(count / 2, 60));
	long end = b.hold(w, long(from), middle, 10s);
	std::vector<render_sample> run = end < 0
					     ? std::vector<render_sample>{}
					     : samples_between(from, size_t(end) + 1, w->source);
	if (run.empty() || run.back().picture < middle) {
		fprintf(stderr, "the run did not reach picture %d\n", middle);
		return false;
	}
	memory_reading().emit_since(base, "clip_run");
	b.host->set_output(b.scene_a);
	std::this_thread::sleep_for(settle);
	if (!quorvel_host::wait_until_ready(w->source, 10s)) {
		fprintf(stderr, "the transition was not ready again after its run\n");
		return false;
	}
	memory_reading().emit_since(base, "clip_rest");
	return true;
}

} // namespace

int run_held(const options &opt)
{
	bench_host b;
	if (!b.start(opt))
		return 1;
	b.host->set_output(b.scene_a);
	std::this_thread::sleep_for(settle);
	bool ok = held_without_clip(b) && held_with_clip(b, opt.clip);
	emit("leaked_allocations", double(b.shutdown()));
	return ok ? 0 : 1;
}

} // namespace switch_bench_parts
