// The switches mode of bench_switch: ready switches of the clip and of a
// transition without one, a whole run, and switches in the frame of an
// event (see switch_bench.cpp).

#include "switch_common.h"

#include <obs.h>

#include <cstdio>
#include <set>
#include <thread>

namespace switch_bench_parts {

namespace {

// Render-thread figures of many calls.
struct call_stats {
	std::vector<double> wall_ms;
	std::vector<double> cpu_ms;
	std::vector<double> upload_ms;
	std::vector<double> upload_bytes; // per call that uploaded a picture
	int cpu_converted = 0;            // calls drawing a picture converted on the CPU

	void add(const render_sample &s)
	{
		wall_ms.push_back(ms(s.duration_ns));
		cpu_ms.push_back(ms(s.thread_cpu_ns));
		if (s.upload_ns > 0)
			upload_ms.push_back(ms(s.upload_ns));
		if (s.uploaded > 0)
			upload_bytes.push_back(double(s.uploaded));
		if (s.cpu_converted)
			cpu_converted++;
	}

	// Every value, one line each ("<prefix>_wall_ms" and so on).
	void emit_all(const char *prefix) const
	{
		const std::pair<const char *, const std::vector<double> *> series[] = {
		    {"wall", &wall_ms}, {"cpu", &cpu_ms}, {"upload", &upload_ms}};
		for (const auto &[name, values] : series) {
			char key[96];
			snprintf(key, sizeof(key), "%s_%s_ms", prefix, name);
			for (double v : *values)
				emit(key, v);
		}
		char key[96];
		snprintf(key, sizeof(key), "%s_uploaded_bytes", prefix);
		for (double v : upload_bytes)
			emit(key, v);
		snprintf(key, sizeof(key), "%s_cpu_converted_calls", prefix);
		emit(key, cpu_converted);
	}
};

// The switches mode: one transition with the clip, one without (the
// reference), and the figures gathered along the switches.
struct switch_bench : clip_pair {
	call_stats clip_start, clip_frame, plain_start, plain_frame;

	explicit switch_bench(const options &o) : clip_pair(o) {}

	// The run of w from sample start to end; emits the first clip
	// picture's latency under key. The render call that starts the run may
	// already draw the first picture (latency 0).
	std::vector<render_sample> first_picture(watched *w, long start, long end, const char *key)
	{
		std::vector<render_sample> run =
		    samples_between(size_t(start), size_t(end) + 1, w->source);
		for (const render_sample &s : run) {
			if (s.picture > 0) {
				emit(key, ms(int64_t(s.frame_time - run[0].frame_time)));
				break;
			}
		}
		return run;
	}

	// A run of the clip after a ready switch: latency and render calls.
	std::vector<render_sample> record_clip_run(long start, long end)
	{
		std::vector<render_sample> run =
		    first_picture(clip, start, end, "latency_ready_ms");
		clip_start.add(run[0]);
		for (size_t k = 1; k < run.size(); k++) {
			if (run[k].picture > 0)
				clip_frame.add(run[k]);
		}
		return run;
	}

	void record_plain_run(long start, long end)
	{
		std::vector<render_sample> run =
		    samples_between(size_t(start), size_t(end) + 1, plain->source);
		plain_start.add(run[0]);
		for (size_t k = 1; k < run.size(); k++)
			plain_frame.add(run[k]);
	}

	// One ready switch of the clip, then one of the reference.
	bool ready_switch(int i)
	{
		b.host->set_output(clip->source);
		std::this_thread::sleep_for(ready_wait);
		long start = b.new_run(clip);
		long end = start < 0 ? -1 : b.hold(clip, start, opt.hold, 5s);
		if (end < 0) {
			fprintf(stderr, "switch %d: no run or no picture\n", i);
			return false;
		}
		record_clip_run(start, end);

		b.host->set_output(plain->source);
		start = b.new_run(plain);
		end = start < 0 ? -1 : b.frames(plain, start, opt.hold);
		if (end < 0) {
			fprintf(stderr, "reference switch %d did not render\n", i);
			return false;
		}
		record_plain_run(start, end);
		return true;
	}

	// Pictures of the clip that no frame of the run drew, the first
	// render call's included.
	void emit_pictures_drawn(const std::vector<render_sample> &run)
	{
		std::set<int> drawn;
		int repeated = 0;
		int previous = -1;
		double uploaded = 0;
		for (const render_sample &s : run) {
			uploaded += double(s.uploaded);
			if (s.picture > 0) {
				drawn.insert(s.picture);
				if (s.picture == previous)
					repeated++;
			}
			previous = s.picture;
		}
		emit("whole_run_pictures", double(count));
		emit("whole_run_pictures_drawn", double(drawn.size()));
		emit("whole_run_pictures_missed", double(count) - double(drawn.size()));
		emit("whole_run_frames_repeating_a_picture", repeated);
		// Every byte the run uploaded, over the pictures it drew: a
		// picture uploaded twice (or one never drawn) shows here.
		if (!drawn.empty())
			emit("whole_run_uploaded_bytes_per_picture_drawn",
			     uploaded / double(drawn.size()));
	}

	// One whole ready run of the clip, then as many frames of the reference.
	bool whole_run()
	{
		b.host->set_output(clip->source);
		std::this_thread::sleep_for(ready_wait);
		uint32_t lagged_before = b.host->lagged_frames();
		uint32_t skipped_before = b.host->skipped_frames();
		uint32_t total_before = obs_get_total_frames();
		long start = b.new_run(clip);
		auto limit = whole_run_limit(count, opt.fps);
		long end = start < 0 ? -1 : b.hold(clip, start, int(count) + 1, limit);
		if (end < 0) {
			fprintf(stderr, "the whole run did not end\n");
			return false;
		}
		std::this_thread::sleep_for(100ms); // a lag is counted at the next frame
		emit("whole_run_lagged_frames", b.host->lagged_frames() - lagged_before);
		emit("whole_run_skipped_frames", b.host->skipped_frames() - skipped_before);
		emit("whole_run_output_frames", obs_get_total_frames() - total_before);
		emit("whole_run_average_frame_time_ms",
		     double(obs_get_average_frame_time_ns()) / 1e6);
		std::vector<render_sample> whole = record_clip_run(start, end);
		emit_pictures_drawn(whole);

		b.host->set_output(plain->source);
		start = b.new_run(plain);
		end = start < 0 ? -1 : b.frames(plain, start, int(whole.size()));
		if (end >= 0)
			record_plain_run(start, end);
		emit("ref_average_frame_time_ms", double(obs_get_average_frame_time_ns()) / 1e6);
		return true;
	}

	// What a switch in the frame of an event came to. A host call made
	// between a frame's tick and its render takes effect in the render
	// first and in the next tick, so now and then the run starts one frame
	// before the event: such a switch is made again.
	enum class cold_result { measured, other_frame, failed };

	// The first run of w that starts at or after sample from; -1 when none
	// does. Sets *same_frame when it starts in the output frame that
	// event_time names.
	long run_in_frame(watched *w, size_t from, const std::atomic<uint64_t> &event_time,
			  const char *what, bool *same_frame)
	{
		long start = wait_sample(
		    from,
		    [&](const render_sample &s) { return s.source == w->source && s.run_start; },
		    5s);
		if (start < 0) {
			fprintf(stderr, "%s: no run started\n", what);
			return -1;
		}
		std::vector<render_sample> s =
		    samples_between(size_t(start), size_t(start) + 1, w->source);
		*same_frame = s[0].frame_time == event_time.load();
		return start;
	}

	// Holds the run begun at start; emits its first picture's latency
	// when the run started in the event's frame.
	cold_result hold_and_emit(watched *w, long start, bool same_frame, const char *key)
	{
		long end = start < 0 ? -1 : b.hold(w, start, opt.hold, 5s);
		if (end < 0)
			return cold_result::failed;
		if (!same_frame)
			return cold_result::other_frame;
		first_picture(w, start, end, key);
		return cold_result::measured;
	}

	// A new transition with the clip, switched and then made the output:
	// its first render call, in the frame that activates it, starts the
	// run.
	cold_result switch_at_creation()
	{
		watched *w = b.make_transition(opt.clip, 1);
		if (!w)
			return cold_result::failed;
		size_t from = sample_count();
		b.host->set_transition_source(w->source, b.scene_a);
		bool started = b.host->start_transition(w->source, b.scene_b, true, 1000);
		b.host->set_output(w->source);
		bool same_frame = false;
		long start =
		    started ? run_in_frame(w, from, w->activated_at, "creation", &same_frame) : -1;
		cold_result result = hold_and_emit(w, start, same_frame, "latency_created_ms");
		size_t before = sample_count();
		b.host->set_output(plain->source);
		// Once the reference renders, the new transition no longer does.
		if (b.frames(plain, long(before) - 1, 1) < 0)
			result = cold_result::failed;
		b.release_transition(w);
		return result;
	}

	// Each switch in the frame of an event starts from a transition that
	// says it is ready (the run before has its successor's standby), so
	// only the event itself stands between the switch and its picture.
	bool ready_before_event(watched *w, const char *what)
	{
		if (quorvel_host::wait_until_ready(w->source, 10s))
			return true;
		fprintf(stderr, "%s: the transition was not ready before the event\n", what);
		return false;
	}

	// The clip's transition made the output again with t already lower
	// than at its last render: the frame that activates it starts a run.
	cold_result switch_at_activation()
	{
		b.host->set_output(clip->source);
		if (!ready_before_event(clip, "activation"))
			return cold_result::failed;
		long up = b.raise_t(clip);
		size_t from = sample_count();
		b.host->set_output(plain->source);
		if (up < 0 || b.frames(plain, long(from) - 1, 3) < 0)
			return cold_result::failed;
		b.host->set_manual_time(clip->source, 0.1f);
		from = sample_count();
		b.host->set_output(clip->source);
		bool same_frame = false;
		long start =
		    run_in_frame(clip, from, clip->activated_at, "activation", &same_frame);
		return hold_and_emit(clip, start, same_frame, "latency_activated_ms");
	}

	// New settings with a new clip for the clip's transition: CLIP and
	// --other in turn, each with a modification time the probe has never
	// seen, so the module probes and prepares it from scratch.
	OBSDataAutoRelease new_clip_settings(int i)
	{
		const std::string &path = i % 2 || opt.other.empty() ? opt.clip : opt.other;
		if (!renew_mtime(path, 1000 + i)) {
			fprintf(stderr, "settings change: cannot touch %s\n", path.c_str());
			return nullptr;
		}
		return clip_settings(path, 1);
	}

	// A switch in the frame whose tick applies an update with a new clip:
	// t goes back (a new run) in the same frame. The new clip is not
	// prepared yet, so the run plays the clip in force. Then the module
	// takes up the new clip once it is ready and starts the run again;
	// that restart's first picture is measured too (the new clip in force).
	cold_result switch_at_settings_change(int i)
	{
		if (!ready_before_event(clip, "settings change") || b.raise_t(clip) < 0)
			return cold_result::failed;
		OBSDataAutoRelease settings = new_clip_settings(i);
		if (!settings)
			return cold_result::failed;
		size_t from = sample_count();
		obs_source_update(clip->source, settings);
		b.host->set_manual_time(clip->source, 0.1f);
		bool same_frame = false;
		long start =
		    run_in_frame(clip, from, clip->updated_at, "settings change", &same_frame);
		cold_result result = hold_and_emit(clip, start, same_frame, "latency_updated_ms");
		if (result == cold_result::failed || !new_clip_in_force(start))
			return cold_result::failed;
		return result;
	}

	// The run the module starts when it takes up the new clip, after the
	// run begun at sample start: the first later frame whose due picture
	// is earlier than the frame before's. Emits its first picture's
	// latency; false when it never came.
	bool new_clip_in_force(long start)
	{
		int previous = 0;
		long restart = wait_sample(
		    size_t(start),
		    [&](const render_sample &s) {
			    if (s.source != clip->source)
				    return false;
			    bool back = s.due > 0 && s.due < previous;
			    previous = s.due;
			    return back;
		    },
		    30s);
		long end = restart < 0 ? -1 : b.hold(clip, restart, opt.hold, 5s);
		if (end < 0) {
			fprintf(stderr, "settings change: the new clip never came in force\n");
			return false;
		}
		first_picture(clip, restart, end, "latency_new_clip_ms");
		return true;
	}

	// opt.cold measured switches of one condition, each tried at most
	// three times. A condition that fails says so ("<name>_failed") and
	// leaves the others measured.
	void cold_condition(const char *name, const std::function<cold_result(int)> &attempt)
	{
		int measured = 0;
		int other_frame = 0;
		char key[64];
		for (int i = 0; measured < opt.cold && i < opt.cold * 3; i++) {
			cold_result result = attempt(i);
			if (result == cold_result::failed) {
				fprintf(stderr, "switch at %s %d failed\n", name, i);
				snprintf(key, sizeof(key), "%s_failed", name);
				emit(key, i);
				return;
			}
			(result == cold_result::measured ? measured : other_frame)++;
		}
		snprintf(key, sizeof(key), "%s_switches_in_another_frame", name);
		emit(key, other_frame);
		if (measured < opt.cold) {
			fprintf(stderr, "switch at %s: %d of %d measured\n", name, measured,
				opt.cold);
			snprintf(key, sizeof(key), "%s_failed", name);
			emit(key, measured);
		}
	}

	void cold_switches()
	{
		cold_condition("creation", [&](int) { return switch_at_creation(); });
		cold_condition("activation", [&](int) { return switch_at_activation(); });
		// The settings change needs the clip's transition in a run.
		b.host->set_output(clip->source);
		long start = b.new_run(clip);
		if (start < 0 || b.hold(clip, start, opt.hold, 5s) < 0) {
			fprintf(stderr, "no run before the settings changes\n");
			emit("settings_change_failed", 0);
			return;
		}
		cold_condition("settings_change",
			       [&](int i) { return switch_at_settings_change(i); });
	}

	void emit_calls() const
	{
		clip_start.emit_all("start");
		clip_frame.emit_all("frame");
		plain_start.emit_all("ref_start");
		plain_frame.emit_all("ref_frame");
	}
};

} // namespace

int run_switches(const options &opt)
{
	switch_bench bench(opt);
	if (!bench.set_up())
		return 1;
	for (int i = 0; i < opt.switches; i++) {
		if (!bench.ready_switch(i))
			return 1;
	}
	if (!bench.whole_run())
		return 1;
	bench.cold_switches();
	bench.emit_calls();
	emit("leaked_allocations", double(bench.b.shutdown()));
	return 0;
}

} // namespace switch_bench_parts
