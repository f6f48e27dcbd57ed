// The update mode of bench_switch: the module's update on the graphics
// thread, for a clip never probed and for new cut frames (see
// switch_bench.cpp).

#include "switch_common.h"

#include <obs.h>

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include <sys/resource.h>

namespace switch_bench_parts {

namespace {

// libobs applies a transition's settings on its graphics thread, in the
// tick of the next frame (before the frame is rendered), and signals
// "update" right after the module's update returns. The update's duration
// is taken from the start of that tick (the tick callback runs first) to
// the signal; the only other work in between is ticking the few other
// sources.
struct update_clock {
	std::mutex mutex;
	std::condition_variable cond;
	int64_t tick_start = 0;   // guarded by mutex: the current tick's start
	int64_t applied_at = 0;   // guarded by mutex: when the last update returned
	int64_t applied_tick = 0; // guarded by mutex: the start of its tick
	int updates = 0;          // guarded by mutex
	// guarded by mutex: the graphics thread's CPU time at the tick's start,
	// and what it spent from there to the update's end (-1 when the update
	// ran on another thread than the tick)
	int64_t tick_cpu = 0;
	int64_t applied_cpu_ns = -1;
	std::thread::id tick_thread; // guarded by mutex
	// guarded by mutex: the graphics thread's context switches at the
	// tick's start and from there to the update's end: voluntary ones (it
	// waited, say for a lock) and involuntary ones (it was preempted)
	rusage tick_usage{};
	long applied_waits = -1;
	long applied_preemptions = -1;
	// guarded by mutex: from the update's tick to the next tick's start,
	// the graphics thread's whole frame around the update (0 until then)
	int64_t frame_ns = 0;
};

update_clock updates_seen;

// The calling thread's clocks and context switches, read before the lock.
struct thread_reading {
	int64_t now = now_ns();
	int64_t cpu = clock_ns(CLOCK_THREAD_CPUTIME_ID);
	rusage usage = thread_usage();

	static rusage thread_usage()
	{
		rusage usage{};
		getrusage(RUSAGE_THREAD, &usage);
		return usage;
	}
};

void on_tick(void *, float)
{
	thread_reading r;
	std::lock_guard lock(updates_seen.mutex);
	updates_seen.tick_usage = r.usage;
	if (updates_seen.applied_tick == updates_seen.tick_start && updates_seen.frame_ns == 0 &&
	    updates_seen.updates > 0) {
		updates_seen.frame_ns = r.now - updates_seen.applied_tick;
		updates_seen.cond.notify_all();
	}
	updates_seen.tick_start = r.now;
	updates_seen.tick_cpu = r.cpu;
	updates_seen.tick_thread = std::this_thread::get_id();
}

void on_update(void *, calldata_t *)
{
	thread_reading r;
	std::lock_guard lock(updates_seen.mutex);
	updates_seen.applied_at = r.now;
	updates_seen.applied_tick = updates_seen.tick_start;
	bool same_thread = std::this_thread::get_id() == updates_seen.tick_thread;
	updates_seen.applied_cpu_ns = same_thread ? r.cpu - updates_seen.tick_cpu : -1;
	updates_seen.applied_waits =
	    same_thread ? r.usage.ru_nvcsw - updates_seen.tick_usage.ru_nvcsw : -1;
	updates_seen.applied_preemptions =
	    same_thread ? r.usage.ru_nivcsw - updates_seen.tick_usage.ru_nivcsw : -1;
	updates_seen.frame_ns = 0;
	updates_seen.updates++;
	updates_seen.cond.notify_all();
}

struct update_timing {
	double update_ms = NAN;        // the module's update on the graphics thread
	double update_cpu_ms = NAN;    // the graphics thread's CPU time in it
	long waits = -1;               // its voluntary context switches in it
	long preemptions = -1;         // and involuntary ones
	double until_applied_ms = NAN; // from obs_source_update to the update's end
	double frame_ms = NAN;         // the graphics thread's frame that ran it
	double until_ready_ms = NAN;   // from obs_source_update until in force
};

update_timing timed_update(obs_source_t *t, const std::string &path, long long cut_frame)
{
	OBSDataAutoRelease settings = clip_settings(path, cut_frame);
	update_timing timing;
	std::unique_lock lock(updates_seen.mutex);
	int before = updates_seen.updates;
	lock.unlock();
	int64_t start = now_ns();
	obs_source_update(t, settings);
	lock.lock();
	if (updates_seen.cond.wait_for(lock, 120s, [&] { return updates_seen.updates > before; })) {
		timing.update_ms = ms(updates_seen.applied_at - updates_seen.applied_tick);
		if (updates_seen.applied_cpu_ns >= 0)
			timing.update_cpu_ms = ms(updates_seen.applied_cpu_ns);
		timing.waits = updates_seen.applied_waits;
		timing.preemptions = updates_seen.applied_preemptions;
		timing.until_applied_ms = ms(updates_seen.applied_at - start);
	}
	lock.unlock();
	// The settings in force: the clip probed and its first pictures
	// converted, all off the graphics thread.
	if (quorvel_host::wait_until_ready(t, 120s))
		timing.until_ready_ms = ms(now_ns() - start);
	lock.lock();
	if (updates_seen.cond.wait_for(lock, 5s, [] { return updates_seen.frame_ns > 0; }))
		timing.frame_ms = ms(updates_seen.frame_ns);
	return timing;
}

// Updates the output frames lag over: those libobs counted from before
// the call until after the settings were in force (it counts a lagged frame
// when the next one is rendered).
update_timing timed_update_lagging(bench_host &b, obs_source_t *t, const std::string &path,
				   long long cut_frame, uint32_t *lagged)
{
	uint32_t before = b.host->lagged_frames();
	update_timing timing = timed_update(t, path, cut_frame);
	std::this_thread::sleep_for(100ms);
	*lagged += b.host->lagged_frames() - before;
	return timing;
}

// The first update with the clip, its modification time renewed so the
// probe's cache does not know it.
bool first_update(bench_host &b, watched *w, const std::string &clip, int i, uint32_t *lagged)
{
	if (!renew_mtime(clip, i + 1)) {
		fprintf(stderr, "cannot touch %s: %s\n", clip.c_str(), strerror(errno));
		return false;
	}
	update_timing first = timed_update_lagging(b, w->source, clip, 1, lagged);
	if (std::isnan(first.update_ms) || std::isnan(first.until_ready_ms) ||
	    b.frame_count(w->source) < 2) {
		fprintf(stderr, "the module did not load %s (update %g ms, ready after %g ms)\n",
			clip.c_str(), first.update_ms, first.until_ready_ms);
		return false;
	}
	emit("first_update_ms", first.update_ms);
	if (!std::isnan(first.update_cpu_ms))
		emit("first_update_cpu_ms", first.update_cpu_ms);
	if (first.waits >= 0) {
		emit("first_update_waits", double(first.waits));
		emit("first_update_preemptions", double(first.preemptions));
	}
	emit("first_update_until_applied_ms", first.until_applied_ms);
	emit("first_update_until_ready_ms", first.until_ready_ms);
	if (!std::isnan(first.frame_ms))
		emit("first_update_frame_ms", first.frame_ms);
	return true;
}

// New cut frames on the clip the module knows.
bool cut_changes(bench_host &b, watched *w, const std::string &clip, uint32_t *lagged)
{
	for (int cut = 2; cut <= 4; cut++) {
		update_timing change = timed_update_lagging(b, w->source, clip, cut, lagged);
		long long applied = setting_int(w->source, "cutFrame");
		if (std::isnan(change.update_ms) || applied != cut) {
			fprintf(stderr, "the cut frame was not applied\n");
			return false;
		}
		emit("change_update_ms", change.update_ms);
		emit("change_update_until_applied_ms", change.until_applied_ms);
		if (!std::isnan(change.frame_ms))
			emit("change_update_frame_ms", change.frame_ms);
	}
	return true;
}

} // namespace

int run_update(const options &opt)
{
	bench_host b;
	if (!b.start(opt))
		return 1;
	watched *w = b.make_transition("", 1);
	if (!w)
		return 1;
	emit("frame_interval_ms", double(obs_get_frame_interval_ns()) / 1e6);
	signal_handler_connect(obs_source_get_signal_handler(w->source), "update", on_update,
			       nullptr);
	obs_add_tick_callback(on_tick, nullptr);
	// A scene is on the output meanwhile, as while a user edits settings.
	b.host->set_output(b.scene_a);
	uint32_t lagged_first = 0;
	uint32_t lagged_change = 0;
	bool ok = true;
	for (int i = 0; ok && i < opt.repeat; i++) {
		ok = first_update(b, w, opt.clip, i, &lagged_first) &&
		     cut_changes(b, w, opt.clip, &lagged_change);
	}
	emit("first_update_lagged_frames", lagged_first);
	emit("change_update_lagged_frames", lagged_change);
	obs_remove_tick_callback(on_tick, nullptr);
	signal_handler_disconnect(obs_source_get_signal_handler(w->source), "update", on_update,
				  nullptr);
	emit("leaked_allocations", double(b.shutdown()));
	return ok ? 0 : 1;
}

} // namespace switch_bench_parts
