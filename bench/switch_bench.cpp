// Switches with the real module in the headless host (libobs on llvmpipe),
// measured from the render thread. Prints one "key<TAB>value" line per
// measurement, for bench/run to collect:
//
//	bench_switch switches CLIP [--switches N] [--hold P] [--cold N] [--other PATH]
//		first clip picture after each switch start, the render callback's
//		duration at run start and per frame, then one whole run of the
//		clip: pictures never drawn, lagged and skipped output frames.
//		Each of these "ready" switches starts ready_wait after the
//		transition became the output, time for the module to open the
//		clip ahead of the run, and is followed by one with a transition
//		that has no clip (the reference). Then N switches each in the
//		output frame of the transition's creation, of its activation and
//		of a settings change, first clip picture only. The settings
//		changes give the transition a new clip, CLIP and PATH in turn,
//		each time with a modification time the probe has never seen.
//	bench_switch due CLIP --clip-rate N/D [--runs N]
//		whole runs, each started once the transition is ready, held
//		against the run's own timeline (the picture due at each output
//		frame, from the clip's rate): per run the pictures never drawn,
//		those drawn in more than one frame and the lagged output frames;
//		per output frame how many frames away from its due frame the
//		picture drawn is. Runs with lagged frames are reported apart;
//		runs go on until N had none, or 3 N were made. Also the lagged
//		output frames within each run's start (its first start_frames
//		frames, while the next run's standby gets its first pictures).
//		With --reference 1 each run is followed by as many frames of a
//		transition without a clip, whose lagged frames (over the whole
//		run and its start) are the host's own.
//	bench_switch update CLIP [--repeat N]
//		the module's update on the graphics thread (see update_clock):
//		the first update with the clip (never probed), then new cut
//		frames; also the graphics thread's frame that ran it, the time
//		until the settings were in force and the frames that lagged.
//	bench_switch held CLIP
//		malloc's bytes in use and resident memory held by a transition
//		without a clip, then by one with the clip: inactive and ready
//		after its creation, in the middle of a run, and inactive again
//		after it.
//	bench_switch one CLIP|none
//		one whole switch, then the process's peak resident memory.
//	bench_switch growth CLIP [--switches N] [--hold P]
//		resident memory, malloc's bytes in use and libobs's allocation
//		count along N switches, each read at rest.
//
// Common options: --width W --height H (1920x1080), --fps F (60).
//
// The render callback's duration: the module's video_render consists of
// one call of obs_transition_video_render (which renders both scenes and
// calls the module's draw). This program defines that function itself and
// exports it, so the module's call binds to it; it reads the clock around
// the real libobs function (found with dlsym(RTLD_NEXT)). The module's
// "quorvel_render" signal, sent inside that call, tells which clip picture
// the frame shows and which one the module holds due.

#include "headless-host.h"

#include <obs.h>
#include <util/bmem.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavutil/log.h>
}

using namespace std::chrono_literals;

namespace {

int64_t clock_ns(clockid_t clock)
{
	timespec ts{};
	clock_gettime(clock, &ts);
	return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t now_ns()
{
	return clock_ns(CLOCK_MONOTONIC);
}

// One call of a transition's video_render.
struct render_sample {
	obs_source_t *source = nullptr;
	uint64_t frame_time = 0; // video time of the output frame being rendered
	float t = 0.0f;
	bool run_start = false; // t went back: the module starts a new run here
	int picture = -1;       // from the module's signal; -1 when it sent none
	int due = -1;           // the picture due at the frame (0: no clip plays)
	int64_t duration_ns = 0;
	int64_t thread_cpu_ns = 0;  // the render thread's CPU time in the call
	int64_t upload_ns = 0;      // in gs_texture_set_image within the call
	uint32_t lagged_before = 0; // libobs's lagged output frames before the call
	int64_t uploaded = 0;       // bytes the module says it uploaded in the call
	bool cpu_converted = false; // the picture drawn was converted to BGRA on the CPU
};

// A transition whose renders are recorded. last_t mirrors the module's rule
// for a run that the switch starts: t lower than at the previous render.
// (The module also starts a run when it takes up new settings, which it
// does once they are prepared, some frames after the update: such a run
// shows as the due picture going back, see new_clip_in_force.) A slot is
// reused once its transition is gone, so its source is read on the
// graphics thread while the main thread may change it.
struct watched {
	std::atomic<obs_source_t *> source{nullptr};
	std::atomic<float> last_t{1.0f}; // graphics thread, and main before output
	// Video time of the output frame in which the transition was last
	// activated or updated (graphics thread; read after its render).
	std::atomic<uint64_t> activated_at{0};
	std::atomic<uint64_t> updated_at{0};
};

constexpr int max_watched = 3;
watched watch_list[max_watched];

std::mutex samples_mutex;
std::condition_variable samples_cond;
std::vector<render_sample> samples; // guarded by samples_mutex

// The sample of the render call in progress on the graphics thread.
thread_local render_sample *current_sample = nullptr;

watched *find_watched(obs_source_t *source)
{
	for (watched &w : watch_list) {
		if (w.source.load() == source)
			return &w;
	}
	return nullptr;
}

void on_quorvel_render(void *, calldata_t *data)
{
	if (current_sample) {
		current_sample->picture = int(calldata_int(data, "picture"));
		current_sample->due = int(calldata_int(data, "due"));
		current_sample->uploaded = calldata_int(data, "uploaded");
		current_sample->cpu_converted = calldata_bool(data, "cpu_converted");
	}
}

// libobs activates and updates a transition in the tick of an output frame,
// before that frame is rendered.
void on_activate(void *param, calldata_t *)
{
	static_cast<watched *>(param)->activated_at = obs_get_video_frame_time();
}

void on_watched_update(void *param, calldata_t *)
{
	static_cast<watched *>(param)->updated_at = obs_get_video_frame_time();
}

} // namespace

using transition_render_fn = void (*)(obs_source_t *, obs_transition_video_render_callback_t);

extern "C" void obs_transition_video_render(obs_source_t *transition,
					    obs_transition_video_render_callback_t callback)
{
	static transition_render_fn real =
	    reinterpret_cast<transition_render_fn>(dlsym(RTLD_NEXT, "obs_transition_video_render"));
	if (!real)
		abort();

	watched *w = find_watched(transition);
	if (!w) {
		real(transition, callback);
		return;
	}
	render_sample s;
	s.source = transition;
	s.frame_time = obs_get_video_frame_time();
	s.t = obs_transition_get_time(transition);
	s.run_start = s.t < w->last_t.load();
	s.lagged_before = obs_get_lagged_frames();
	w->last_t = s.t;

	current_sample = &s;
	int64_t cpu_start = clock_ns(CLOCK_THREAD_CPUTIME_ID);
	int64_t start = now_ns();
	real(transition, callback);
	s.duration_ns = now_ns() - start;
	s.thread_cpu_ns = clock_ns(CLOCK_THREAD_CPUTIME_ID) - cpu_start;
	current_sample = nullptr;

	{
		std::lock_guard lock(samples_mutex);
		samples.push_back(s);
	}
	samples_cond.notify_all();
}

// The clip picture's upload, timed the same way: the module's call binds to
// this definition.
using set_image_fn = void (*)(gs_texture_t *, const uint8_t *, uint32_t, bool);

extern "C" void gs_texture_set_image(gs_texture_t *tex, const uint8_t *data, uint32_t linesize,
				     bool invert)
{
	static set_image_fn real =
	    reinterpret_cast<set_image_fn>(dlsym(RTLD_NEXT, "gs_texture_set_image"));
	if (!real)
		abort();
	int64_t start = now_ns();
	real(tex, data, linesize, invert);
	if (current_sample)
		current_sample->upload_ns += now_ns() - start;
}

namespace {

bool renew_mtime(const std::string &path, int serial);

struct options {
	std::string mode;
	std::string clip;
	std::string other; // a second clip, for settings changes to a new clip
	int switches = 20;
	int runs = 3;
	int hold = 20; // clip pictures shown before the next switch
	int repeat = 5;
	int cold = 10;          // switches per condition in the frame of an event
	bool reference = false; // due mode: a run without a clip after each run
	uint32_t width = 1920;
	uint32_t height = 1080;
	uint32_t fps = 60;
	// The clip's frame rate as its timestamps give it (due mode).
	int64_t clip_rate_num = 0;
	int64_t clip_rate_den = 1;
};

void emit(const char *key, double value)
{
	printf("%s\t%.6g\n", key, value);
}

size_t sample_count()
{
	std::lock_guard lock(samples_mutex);
	return samples.size();
}

// Waits until pred(sample) holds for a sample at or after index from;
// returns its index, or -1 on timeout.
long wait_sample(size_t from, const std::function<bool(const render_sample &)> &pred,
		 std::chrono::milliseconds timeout)
{
	std::unique_lock lock(samples_mutex);
	size_t next = from;
	auto deadline = std::chrono::steady_clock::now() + timeout;
	for (;;) {
		for (; next < samples.size(); next++) {
			if (pred(samples[next]))
				return long(next);
		}
		if (samples_cond.wait_until(lock, deadline) == std::cv_status::timeout &&
		    next >= samples.size())
			return -1;
	}
}

std::vector<render_sample> samples_between(size_t from, size_t to, obs_source_t *source)
{
	std::lock_guard lock(samples_mutex);
	std::vector<render_sample> out;
	for (size_t i = from; i < to && i < samples.size(); i++) {
		if (samples[i].source == source)
			out.push_back(samples[i]);
	}
	return out;
}

struct bench_host {
	std::unique_ptr<quorvel_host::headless_host> host;
	obs_module_t *module = nullptr;
	obs_source_t *scene_a = nullptr;
	obs_source_t *scene_b = nullptr;
	std::vector<obs_source_t *> transitions;

	bool start(const options &opt)
	{
		quorvel_host::host_options host_opt;
		host_opt.width = opt.width;
		host_opt.height = opt.height;
		host_opt.fps_num = opt.fps;
		host_opt.fps_den = 1;
		std::string error;
		host = quorvel_host::headless_host::start(host_opt, &error);
		if (!host) {
			fprintf(stderr, "host: %s\n", error.c_str());
			return false;
		}
		module = host->load_module(QUORVEL_BENCH_MODULE_BINARY, QUORVEL_BENCH_MODULE_DATA,
					   &error);
		if (!module) {
			fprintf(stderr, "module: %s\n", error.c_str());
			return false;
		}
		av_log_set_level(AV_LOG_ERROR);
		scene_a = host->create_color_source("scene A", 0xFFFF0000);
		scene_b = host->create_color_source("scene B", 0xFF0000FF);
		return scene_a && scene_b;
	}

	// A watched transition with the clip (none for an empty path).
	watched *make_transition(const std::string &path, long long cut_frame)
	{
		watched *w = find_watched(nullptr);
		if (!w)
			return nullptr;
		obs_data_t *settings = obs_data_create();
		obs_data_set_string(settings, "quorvelPath", path.c_str());
		obs_data_set_int(settings, "cutFrame", cut_frame);
		obs_data_set_bool(settings, "hw_decode", false);
		obs_source_t *t =
		    obs_source_create_private("quorvel_transition", "bench transition", settings);
		obs_data_release(settings);
		if (!t)
			return nullptr;
		transitions.push_back(t);
		signal_handler_t *signals = obs_source_get_signal_handler(t);
		signal_handler_connect(signals, "quorvel_render", on_quorvel_render, nullptr);
		signal_handler_connect(signals, "activate", on_activate, w);
		signal_handler_connect(signals, "update", on_watched_update, w);
		w->last_t = 1.0f;
		w->activated_at = 0;
		w->updated_at = 0;
		w->source = t;
		return w;
	}

	// Releases a transition that is no longer the output, freeing its slot.
	void release_transition(watched *w)
	{
		obs_source_t *t = w->source.load();
		w->source = nullptr;
		transitions.erase(std::remove(transitions.begin(), transitions.end(), t),
				  transitions.end());
		signal_handler_t *signals = obs_source_get_signal_handler(t);
		signal_handler_disconnect(signals, "quorvel_render", on_quorvel_render, nullptr);
		signal_handler_disconnect(signals, "activate", on_activate, w);
		signal_handler_disconnect(signals, "update", on_watched_update, w);
		obs_source_release(t);
	}

	long long frame_count(obs_source_t *t)
	{
		obs_data_t *settings = obs_source_get_settings(t);
		long long count = obs_data_get_int(settings, "numberOfFrames");
		obs_data_release(settings);
		return count;
	}

	// Shows t on scene A and starts a manual switch to B (t = 0: a run).
	void begin(watched *w)
	{
		host->set_transition_source(w->source, scene_a);
		host->set_output(w->source);
		host->start_transition(w->source, scene_b, true, 1000);
	}

	// Raises t of the output transition w (no new run); returns the index
	// of the first render call with it, or -1.
	long raise_t(watched *w)
	{
		size_t from = sample_count();
		host->set_manual_time(w->source, 0.9f);
		return wait_sample(
		    from,
		    [&](const render_sample &s) { return s.source == w->source && s.t > 0.8f; },
		    5s);
	}

	// Starts a new run of the output transition w: t up, then back down.
	// Returns the index of the render call that started it, or -1.
	long new_run(watched *w)
	{
		long up = raise_t(w);
		if (up < 0)
			return -1;
		host->set_manual_time(w->source, 0.1f);
		return wait_sample(
		    size_t(up),
		    [&](const render_sample &s) { return s.source == w->source && s.run_start; },
		    5s);
	}

	// Waits until the run begun at sample `start` shows picture `picture`
	// (or has ended, or the time is up); returns the index reached.
	long hold(watched *w, long start, int picture, std::chrono::milliseconds timeout)
	{
		bool shown = false;
		return wait_sample(
		    size_t(start) + 1,
		    [&](const render_sample &s) {
			    if (s.source != w->source)
				    return false;
			    if (s.picture > 0)
				    shown = true;
			    return s.picture >= picture || (shown && s.picture == 0);
		    },
		    timeout);
	}

	// Waits for `frames` more render calls of w.
	long frames(watched *w, long start, int frames)
	{
		int seen = 0;
		return wait_sample(
		    size_t(start) + 1,
		    [&](const render_sample &s) {
			    return s.source == w->source && ++seen >= frames;
		    },
		    10s);
	}

	long shutdown()
	{
		if (!host)
			return 0;
		host->set_output(nullptr);
		for (watched &w : watch_list) {
			if (w.source.load())
				release_transition(&w);
		}
		obs_source_release(scene_a);
		obs_source_release(scene_b);
		long leaks = host->shutdown();
		host.reset();
		return leaks;
	}
};

double ms(int64_t ns)
{
	return double(ns) / 1e6;
}

// A run's own timeline: its k-th output frame (k from 0) is due to draw
// picture floor(k * r / R) + 1 for a clip of rate r on an output of rate R.
// Worked out here from the clip's rate and the output's, independently of
// what the module reports.
struct timeline {
	int64_t clip_num = 0, clip_den = 1; // r
	int64_t out_num = 0, out_den = 1;   // R
	uint64_t start = 0;                 // video time of the run's first frame
	uint64_t interval = 0;              // ns per output frame

	// The output frame of the run that a video time falls in.
	int64_t frame_of(uint64_t frame_time) const
	{
		double k = double(int64_t(frame_time - start)) / double(interval);
		return int64_t(std::llround(k));
	}
	int64_t due(int64_t k) const { return k * clip_num * out_den / (clip_den * out_num) + 1; }
	// ceil(p * R / r): the first frame whose due picture is after p.
	int64_t first_frame_after(int64_t p) const
	{
		int64_t num = p * out_num * clip_den;
		int64_t den = out_den * clip_num;
		return (num + den - 1) / den;
	}
	// How many output frames away from the frames picture p is due in a
	// frame k draws it (p 0: nothing drawn, as if due before the run). A
	// picture passed over by design (a clip faster than the output) counts
	// from the last frame due before it. After the clip's last picture
	// (count) no picture is due.
	int64_t frames_off(int64_t k, int64_t p, int64_t count) const
	{
		int64_t d = due(k) > count ? 0 : due(k);
		if (p == d)
			return 0;
		if (d == 0) // a picture after the clip's end: late
			return k - (first_frame_after(p) - 1);
		if (p < d) // late: after the last frame whose due picture is <= p
			return k - (first_frame_after(p) - 1);
		return first_frame_after(p - 1) - k; // early: before the first frame due >= p
	}
};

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

// How long a "ready" switch waits after its transition became the output:
// time for the module to open the clip and decode its first picture ahead
// of the run, as it has when a user's switch comes long after.
constexpr auto ready_wait = 300ms;

// The switches mode: one transition with the clip, one without (the
// reference), and the figures gathered along the switches.
struct switch_bench {
	const options &opt;
	bench_host b;
	watched *clip = nullptr;
	watched *plain = nullptr;
	long long count = 0;
	uint64_t interval = 0;
	call_stats clip_start, clip_frame, plain_start, plain_frame;

	explicit switch_bench(const options &o) : opt(o) {}

	bool set_up()
	{
		if (!b.start(opt))
			return false;
		clip = b.make_transition(opt.clip, 1);
		plain = b.make_transition("", 1);
		if (!clip || !plain) {
			fprintf(stderr, "cannot create the transitions\n");
			return false;
		}
		count = b.frame_count(clip->source);
		if (count < 2) {
			fprintf(stderr, "the module did not load %s\n", opt.clip.c_str());
			return false;
		}
		interval = obs_get_frame_interval_ns();
		emit("frame_interval_ms", double(interval) / 1e6);
		emit("ready_wait_ms", double(ready_wait.count()));

		// The warm-up run: the first open of the clip in this process.
		b.begin(clip);
		b.hold(clip, long(sample_count()) - 1, opt.hold, 5s);
		b.begin(plain);
		b.frames(plain, long(sample_count()) - 1, 5);
		return true;
	}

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
		auto limit = std::chrono::milliseconds(int64_t(count) * 4000 / opt.fps + 5000);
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
	obs_data_t *new_clip_settings(int i)
	{
		const std::string &path = i % 2 || opt.other.empty() ? opt.clip : opt.other;
		if (!renew_mtime(path, 1000 + i)) {
			fprintf(stderr, "settings change: cannot touch %s\n", path.c_str());
			return nullptr;
		}
		obs_data_t *settings = obs_data_create();
		obs_data_set_string(settings, "quorvelPath", path.c_str());
		obs_data_set_int(settings, "cutFrame", 1);
		obs_data_set_bool(settings, "hw_decode", false);
		return settings;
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
		obs_data_t *settings = new_clip_settings(i);
		if (!settings)
			return cold_result::failed;
		size_t from = sample_count();
		obs_source_update(clip->source, settings);
		b.host->set_manual_time(clip->source, 0.1f);
		obs_data_release(settings);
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

// What the output frames of one run drew against the run's timeline.
struct run_tally {
	std::map<int, int> frames_of;    // picture -> output frames that drew it
	std::vector<int64_t> frames_off; // per output frame: frames away from its due frames
	int module_due_differs = 0;      // frames whose signalled due picture is not the timeline's
};

// The run's frames from its first to the first one after the clip's last
// picture was due (which must draw none).
run_tally tally_run(const std::vector<render_sample> &run, const timeline &line, long long count)
{
	run_tally tally;
	for (const render_sample &s : run) {
		int64_t k = line.frame_of(s.frame_time);
		if (s.picture > 0)
			tally.frames_of[s.picture]++;
		tally.frames_off.push_back(line.frames_off(k, std::max(s.picture, 0), count));
		tally.module_due_differs += s.due != line.due(k);
	}
	return tally;
}

// Emits a run's tally, its keys prefixed "steady_" for a run without
// lagged output frames and "lagged_" for one with.
void emit_tally(const run_tally &tally, long long count, uint32_t lagged)
{
	std::string kind = lagged ? "lagged_" : "steady_";
	auto key = [&](const char *name) { return kind + name; };
	int twice = 0;
	for (const auto &[picture, frames] : tally.frames_of)
		twice += frames > 1;
	long drawn = long(std::count_if(tally.frames_of.begin(), tally.frames_of.end(),
					[&](const auto &entry) { return entry.first <= count; }));
	long off = long(std::count_if(tally.frames_off.begin(), tally.frames_off.end(),
				      [](int64_t frames) { return frames != 0; }));
	emit("run_lagged_frames", lagged);
	emit(key("run_pictures_missed").c_str(), double(count - drawn));
	emit(key("run_pictures_drawn_twice").c_str(), twice);
	emit(key("run_frames").c_str(), double(tally.frames_off.size()));
	emit(key("run_frames_off_due").c_str(), double(off));
	emit(key("run_module_due_differs").c_str(), tally.module_due_differs);
	for (int64_t frames : tally.frames_off)
		emit(key("frame_frames_off_due").c_str(), double(frames));
}

// The due mode: whole runs of the clip, each frame held against the due
// picture that the clip's rate and the output's give.
struct due_bench {
	switch_bench sb;
	bench_host &b;
	explicit due_bench(const options &o) : sb(o), b(sb.b) {}

	timeline line_from(long start) const
	{
		timeline line;
		line.clip_num = sb.opt.clip_rate_num;
		line.clip_den = sb.opt.clip_rate_den;
		line.out_num = sb.opt.fps;
		line.out_den = 1;
		line.interval = sb.interval;
		line.start = samples_between(size_t(start), size_t(start) + 1, sb.clip->source)
				 .at(0)
				 .frame_time;
		return line;
	}

	// Waits for the run's first frame after its last picture's interval.
	long wait_end(long start, const timeline &line)
	{
		int64_t seconds = sb.count * line.clip_den / line.clip_num + 1;
		obs_source_t *source = sb.clip->source;
		return wait_sample(
		    size_t(start),
		    [&](const render_sample &s) {
			    return s.source == source &&
				   line.due(line.frame_of(s.frame_time)) > sb.count;
		    },
		    std::chrono::seconds(seconds * 4 + 5));
	}

	// One whole run, started once the transition says it is ready; sets
	// *steady when no output frame lagged.
	bool run(int i, bool *steady)
	{
		watched *clip = sb.clip;
		b.host->set_output(clip->source);
		if (!quorvel_host::wait_until_ready(clip->source, 10s)) {
			fprintf(stderr, "run %d: the transition did not become ready\n", i);
			return false;
		}
		uint32_t lagged_before = b.host->lagged_frames();
		long start = b.new_run(clip);
		timeline line = start < 0 ? timeline{} : line_from(start);
		long end = start < 0 ? -1 : wait_end(start, line);
		if (end < 0) {
			fprintf(stderr, "run %d did not end\n", i);
			return false;
		}
		std::this_thread::sleep_for(100ms); // a lag is counted at the next frame
		uint32_t lagged = b.host->lagged_frames() - lagged_before;
		std::vector<render_sample> run =
		    samples_between(size_t(start), size_t(end) + 1, clip->source);
		emit_tally(tally_run(run, line, sb.count), sb.count, lagged);
		emit("run_start_lagged_frames", start_lagged(run, line));
		emit("run_render_median_ms", median_ms(run, false));
		emit("run_upload_median_ms", median_ms(run, true));
		*steady = lagged == 0;
		return !sb.opt.reference || reference_run(run.size());
	}

	// The lagged output frames within a run's first start_frames frames
	// (a lag shows in the lag count before the next frame's render).
	static constexpr int64_t start_frames = 15;
	static uint32_t start_lagged(const std::vector<render_sample> &run, const timeline &line)
	{
		for (const render_sample &s : run) {
			if (line.frame_of(s.frame_time) >= start_frames)
				return s.lagged_before - run[0].lagged_before;
		}
		return run.back().lagged_before - run[0].lagged_before;
	}

	// The median wall time of the run's render calls, or of the uploads
	// in those that uploaded a picture (0 when none did).
	static double median_ms(const std::vector<render_sample> &run, bool upload)
	{
		std::vector<int64_t> ns;
		for (const render_sample &s : run) {
			if (!upload)
				ns.push_back(s.duration_ns);
			else if (s.upload_ns > 0)
				ns.push_back(s.upload_ns);
		}
		if (ns.empty())
			return 0.0;
		std::nth_element(ns.begin(), ns.begin() + long(ns.size() / 2), ns.end());
		return ms(ns[ns.size() / 2]);
	}

	// As many frames of the transition without a clip: the host's own lag.
	bool reference_run(size_t frames)
	{
		watched *plain = sb.plain;
		b.host->set_output(plain->source);
		uint32_t lagged_before = b.host->lagged_frames();
		long start = b.new_run(plain);
		long end = start < 0 ? -1 : b.frames(plain, start, int(frames) - 1);
		if (end < 0) {
			fprintf(stderr, "the run without a clip did not render\n");
			return false;
		}
		std::this_thread::sleep_for(100ms);
		emit("ref_run_lagged_frames", b.host->lagged_frames() - lagged_before);
		std::vector<render_sample> run =
		    samples_between(size_t(start), size_t(end) + 1, plain->source);
		timeline line;
		line.interval = sb.interval;
		line.start = run.at(0).frame_time;
		emit("ref_run_start_lagged_frames", start_lagged(run, line));
		emit("ref_run_render_median_ms", median_ms(run, false));
		return true;
	}
};

int run_due(const options &opt)
{
	if (opt.clip_rate_num <= 0 || opt.clip_rate_den <= 0) {
		fprintf(stderr, "due: give the clip's rate with --clip-rate N/D\n");
		return 2;
	}
	due_bench bench(opt);
	if (!bench.sb.set_up())
		return 1;
	int steady_runs = 0;
	for (int i = 0; steady_runs < opt.runs && i < opt.runs * 3; i++) {
		bool steady = false;
		if (!bench.run(i, &steady))
			return 1;
		steady_runs += steady;
	}
	emit("leaked_allocations", double(bench.b.shutdown()));
	return 0;
}

// Gives the clip a modification time never used before, so the probe's
// cache (by path, size and time) does not know it.
bool renew_mtime(const std::string &path, int serial)
{
	timespec times[2];
	clock_gettime(CLOCK_REALTIME, &times[0]);
	times[0].tv_nsec = (times[0].tv_nsec / 1000000) * 1000000 + serial % 1000000;
	times[1] = times[0];
	return utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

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

void on_tick(void *, float)
{
	int64_t now = now_ns();
	int64_t cpu = clock_ns(CLOCK_THREAD_CPUTIME_ID);
	rusage usage{};
	getrusage(RUSAGE_THREAD, &usage);
	std::lock_guard lock(updates_seen.mutex);
	updates_seen.tick_usage = usage;
	if (updates_seen.applied_tick == updates_seen.tick_start && updates_seen.frame_ns == 0 &&
	    updates_seen.updates > 0) {
		updates_seen.frame_ns = now - updates_seen.applied_tick;
		updates_seen.cond.notify_all();
	}
	updates_seen.tick_start = now;
	updates_seen.tick_cpu = cpu;
	updates_seen.tick_thread = std::this_thread::get_id();
}

void on_update(void *, calldata_t *)
{
	int64_t now = now_ns();
	int64_t cpu = clock_ns(CLOCK_THREAD_CPUTIME_ID);
	rusage usage{};
	getrusage(RUSAGE_THREAD, &usage);
	std::lock_guard lock(updates_seen.mutex);
	updates_seen.applied_at = now;
	updates_seen.applied_tick = updates_seen.tick_start;
	bool same_thread = std::this_thread::get_id() == updates_seen.tick_thread;
	updates_seen.applied_cpu_ns = same_thread ? cpu - updates_seen.tick_cpu : -1;
	updates_seen.applied_waits =
	    same_thread ? usage.ru_nvcsw - updates_seen.tick_usage.ru_nvcsw : -1;
	updates_seen.applied_preemptions =
	    same_thread ? usage.ru_nivcsw - updates_seen.tick_usage.ru_nivcsw : -1;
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
	obs_data_t *settings = obs_data_create();
	obs_data_set_string(settings, "quorvelPath", path.c_str());
	obs_data_set_int(settings, "cutFrame", cut_frame);
	obs_data_set_bool(settings, "hw_decode", false);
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
	obs_data_release(settings);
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
		obs_data_t *settings = obs_source_get_settings(w->source);
		long long applied = obs_data_get_int(settings, "cutFrame");
		obs_data_release(settings);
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
	size_t from = sample_count();
	b.begin(w);
	long end;
	if (none) {
		end = b.frames(w, long(from), int(opt.fps) * 3);
	} else {
		auto limit = std::chrono::milliseconds(int64_t(count) * 4000 / opt.fps + 5000);
		end = b.hold(w, long(from), int(count) + 1, limit);
	}
	if (end < 0) {
		fprintf(stderr, "the switch did not end\n");
		return 1;
	}
	rusage usage{};
	getrusage(RUSAGE_SELF, &usage);
	emit("peak_rss_kib", double(usage.ru_maxrss));
	emit("leaked_allocations", double(b.shutdown()));
	return 0;
}

double rss_kib()
{
	FILE *f = fopen("/proc/self/statm", "r");
	if (!f)
		return NAN;
	long size = 0, resident = 0;
	int read = fscanf(f, "%ld %ld", &size, &resident);
	fclose(f);
	return read == 2 ? double(resident) * double(sysconf(_SC_PAGESIZE)) / 1024.0 : NAN;
}

// Bytes malloc has handed out and not had back, in KiB.
double heap_kib()
{
	struct mallinfo2 heap = mallinfo2();
	return double(heap.uordblks + heap.hblkhd) / 1024.0;
}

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
		std::lock_guard lock(samples_mutex);
		samples.clear(); // keeps its capacity
	}
	emit("leaked_allocations", double(b.shutdown()));
	return 0;
}

bool parse(int argc, char **argv, options *opt)
{
	if (argc < 3)
		return false;
	opt->mode = argv[1];
	opt->clip = argv[2];
	for (int i = 3; i + 1 < argc; i += 2) {
		std::string key = argv[i];
		if (key == "--other") {
			opt->other = argv[i + 1];
			continue;
		}
		if (key == "--clip-rate") {
			long long num = 0, den = 0;
			if (sscanf(argv[i + 1], "%lld/%lld", &num, &den) != 2 || num <= 0 ||
			    den <= 0)
				return false;
			opt->clip_rate_num = num;
			opt->clip_rate_den = den;
			continue;
		}
		long value = strtol(argv[i + 1], nullptr, 10);
		if (value < 0 || (value == 0 && key != "--cold" && key != "--reference"))
			return false;
		if (key == "--switches")
			opt->switches = int(value);
		else if (key == "--hold")
			opt->hold = int(value);
		else if (key == "--repeat")
			opt->repeat = int(value);
		else if (key == "--runs")
			opt->runs = int(value);
		else if (key == "--cold")
			opt->cold = int(value);
		else if (key == "--reference")
			opt->reference = value != 0;
		else if (key == "--width")
			opt->width = uint32_t(value);
		else if (key == "--height")
			opt->height = uint32_t(value);
		else if (key == "--fps")
			opt->fps = uint32_t(value);
		else
			return false;
	}
	return (argc - 3) % 2 == 0;
}

} // namespace

int main(int argc, char **argv)
{
	options opt;
	if (!parse(argc, argv, &opt)) {
		fprintf(stderr,
			"usage: %s switches|due|update|held|one|growth CLIP [--switches N] "
			"[--hold P] [--cold N] [--other PATH] [--clip-rate N/D] [--runs N] "
			"[--repeat N] [--reference 0|1] [--width W] [--height H] [--fps F]\n",
			argv[0]);
		return 2;
	}
	{
		// Touched once up front, so recording adds nothing to the
		// process's resident memory later.
		std::lock_guard lock(samples_mutex);
		samples.resize(1 << 16);
		samples.clear();
	}
	if (opt.mode == "switches")
		return run_switches(opt);
	if (opt.mode == "update")
		return run_update(opt);
	if (opt.mode == "due")
		return run_due(opt);
	if (opt.mode == "held")
		return run_held(opt);
	if (opt.mode == "one")
		return run_one(opt);
	if (opt.mode == "growth")
		return run_growth(opt);
	fprintf(stderr, "unknown mode %s\n", opt.mode.c_str());
	return 2;
}
