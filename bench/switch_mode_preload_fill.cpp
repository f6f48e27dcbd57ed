// The preload_fill mode of bench_switch: how long a preloaded transition
// takes from its creation until it is ready, its clip's store entry filled
// and its standby made from it (see switch_bench.cpp).

#include "switch_common.h"

#include "host-ready.h"

#include <atomic>
#include <cstdio>
#include <thread>

namespace switch_bench_parts {

namespace {

// Whether the module's store comes back to `bytes` (a released
// transition goes on the host's and the module's own threads).
bool store_comes_to(obs_source_t *probe, long long bytes)
{
	auto end = std::chrono::steady_clock::now() + 10s;
	while (preload_state_of(probe).store != bytes) {
		if (std::chrono::steady_clock::now() > end)
			return false;
		std::this_thread::sleep_for(10ms);
	}
	return true;
}

// One transition created and waited for; its entry freed again after.
// With renew, the clip first gets a modification time the probe has never
// seen (the probe and the fill); without, the probe knows the clip.
// *freed tells whether its store entry went with it.
bool fill_once(obs_source_t *probe, const std::string &clip, bool renew, int serial, bool *freed)
{
	if (renew && !renew_mtime(clip, serial)) {
		fprintf(stderr, "cannot renew the modification time of %s\n", clip.c_str());
		return false;
	}
	preload_state before = preload_state_of(probe);
	int64_t start = now_ns();
	OBSSourceAutoRelease t(obs_source_create_private("quorvel_transition", "bench preload",
							 preload_settings(clip, 1, true)));
	bool ready = t && quorvel_host::wait_until_ready(t, 120s);
	int64_t took = now_ns() - start;
	preload_state state = t ? preload_state_of(t) : preload_state{};
	if (!ready || state.state != "filled") {
		fprintf(stderr, "the preloaded transition was not ready (store entry %s)\n",
			state.state.c_str());
		return false;
	}
	emit(renew ? "fill_new_ms" : "fill_cached_ms", ms(took));
	emit("fill_fills_begun", double(state.fills - before.fills));
	emit("fill_held_bytes", double(state.held));
	emit("fill_raw_bytes", double(state.raw));
	static std::atomic<bool> destroyed;
	destroyed = false;
	signal_handler_connect(
	    obs_source_get_signal_handler(t), "destroy",
	    [](void *, calldata_t *) { destroyed = true; }, nullptr);
	t = nullptr;
	int64_t released = now_ns();
	*freed = store_comes_to(probe, before.store);
	emit("entry_not_freed", *freed ? 0 : 1);
	if (!*freed) {
		long long held = preload_state_of(probe).store;
		bool later =
		    store_comes_to(probe, before.store) || store_comes_to(probe, before.store);
		fprintf(stderr,
			"the store entry was not freed with its last user: the store held %lld "
			"bytes 10 s after, %lld before the transition (%s after %.1f s; the "
			"transition %s; resident %.0f MiB)\n",
			held, before.store, later ? "freed" : "still held",
			ms(now_ns() - released) / 1000.0, destroyed ? "destroyed" : "not destroyed",
			rss_kib() / 1024.0);
	}
	return true;
}

} // namespace

int run_preload_fill(const options &opt)
{
	bench_host b;
	if (!b.start(opt))
		return 1;
	b.host->set_output(b.scene_a);
	// Reads the module's store whatever the others hold.
	OBSSourceAutoRelease probe(
	    obs_source_create_private("quorvel_transition", "bench probe", clip_settings("", 1)));
	if (!probe)
		return 1;
	// An entry still held would be found again: the next one is of a new
	// modification time.
	bool freed = true;
	for (int i = 0; i < opt.repeat; i++) {
		if (!fill_once(probe, opt.clip, i % 2 == 0 || !freed, i + 1, &freed))
			return 1;
	}
	probe = nullptr;
	emit("leaked_allocations", double(b.shutdown()));
	return 0;
}

} // namespace switch_bench_parts
