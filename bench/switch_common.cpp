/*
 * Hosts what the bench modes share: a headless libobs with the module loaded, a record of render
 * calls, and readings of memory and module state. Two libobs functions are wrapped here. The
 * wrapper of the transition render builds one sample per call for a watched transition, and the
 * module's signal and the texture upload wrapper fill it in through a thread-local pointer while
 * the call runs. Finished samples go into one list under a mutex, where the modes' threads wait
 * for them by index. A host must be started before transitions are made, and its shutdown releases
 * them ahead of libobs.
 */
#include "switch_common.h"

#include "host-ready.h"

#include <obs.h>
#include <util/bmem.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavutil/log.h>
}

// The render callback's duration: the module's video_render consists of
// one call of obs_transition_video_render (which renders both scenes and
// calls the module's draw). This program defines that function itself and
// exports it, so the module's call binds to it; it reads the clock around
// the real libobs function (found with dlsym(RTLD_NEXT)). The module's
// "quorvel_render" signal, sent inside that call, tells which clip picture

namespace switch_bench_parts {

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

double ms(int64_t ns)
{
	return double(ns) / 1e6;
}

namespace {

// The number of transitions that can be sampled at once. A slot whose source is null is free, so
// releasing a transition makes room for another.
constexpr int max_watched = 3;
watched watch_list[max_watched];

std::mutex samples_mutex;
std::condition_variable samples_cond;
std::vector<render_sample> samples; // guarded by samples_mutex

// The sample of the render call in progress on the graphics thread.
thread_local render_sample *current_sample = nullptr;

// Called with null this finds a free slot, which is how make_transition_with gets one. The slot is
// not taken until its source is stored, so two threads must not make transitions at the same time.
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
	// The signal arrives on the thread that is inside the wrapped render call, so the pointer
	// leads to that call's own sample. Outside such a call it is null and the signal leaves no
	// trace.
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

} // namespace switch_bench_parts

using namespace switch_bench_parts;

using transition_render_fn = void (*)(obs_source_t *, obs_transition_video_render_callback_t);

// Replaces the libobs function for callers in the process that bind to it. Transitions not in the
// watch list go straight through, without clocks or lock, so they add no samples.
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
	// A run is recognised by t falling: after a frame at 0.9, one at 0.1 starts a run, and the
	// next at 0.1 does not, since equal is not less.
	s.run_start = s.t < w->last_t.load();
	s.lagged_before = obs_get_lagged_frames();
	w->last_t = s.t;

	// The sample lives on this stack frame, so the pointer has to be cleared again before the
	// function returns.
	current_sample = &s;
	// The CPU clock is read outside the wall clock's pair, so its figure includes those two
	// readings, while the wall time covers only the real call.
	int64_t cpu_start = clock_ns(CLOCK_THREAD_CPUTIME_ID);
	int64_t start = now_ns();
	real(transition, callback);
	s.duration_ns = now_ns() - start;
	s.thread_cpu_ns = clock_ns(CLOCK_THREAD_CPUTIME_ID) - cpu_start;
	current_sample = nullptr;

	{
		// The lock is taken after the clocks have stopped, so waiting for a reader that holds it
		// does not count in the duration.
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
	// Adds up, since one render call may upload several textures. Uploads made outside a watched
	// render call are passed on and not recorded.
	if (current_sample)
		current_sample->upload_ns += now_ns() - start;
}

namespace switch_bench_parts {

void emit(const char *key, double value)
{
	// Six significant digits: 0.0166667 keeps its precision, but 1234567 prints as 1.23457e+06.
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
	// The predicate runs with samples_mutex held, so it must not call sample_count or anything
	// else that takes the lock. It sees each sample once, in order, as next never goes back; hold
	// and frames count on that, because their predicates keep state between calls.
	std::unique_lock lock(samples_mutex);
	size_t next = from;
	auto deadline = std::chrono::steady_clock::now() + timeout;
	for (;;) {
		for (; next < samples.size(); next++) {
			if (pred(samples[next]))
				return long(next);
		}
		// A timeout ends the wait only if nothing new was recorded. Samples that arrived by then
		// are still looked through first.
		if (samples_cond.wait_until(lock, deadline) == std::cv_status::timeout &&
		    next >= samples.size())
			return -1;
	}
}

// Takes the half-open range [from, to), cut off at the end of the list, and returns copies, so the
// caller can work on them without the lock.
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

// Indexes from sample_count or wait_sample taken before this no longer refer to the same samples.
void clear_samples()
{
	std::lock_guard lock(samples_mutex);
	samples.clear();
}

void reserve_samples(size_t count)
{
	std::lock_guard lock(samples_mutex);
	// The resize writes every element and so touches the pages; the clear drops the elements but
	// keeps the capacity. Recording reallocates only past count samples.
	samples.resize(count);
	samples.clear();
}

OBSDataAutoRelease clip_settings(const std::string &path, long long cut_frame)
{
	obs_data_t *settings = obs_data_create();
	obs_data_set_string(settings, "quorvelPath", path.c_str());
	obs_data_set_int(settings, "cutFrame", cut_frame);
	obs_data_set_bool(settings, "hw_decode", false);
	return settings;
}

OBSDataAutoRelease preload_settings(const std::string &path, long long cut_frame, bool preload)
{
	OBSDataAutoRelease settings = clip_settings(path, cut_frame);
	obs_data_set_bool(settings, "preloadClip", preload);
	return settings;
}

preload_state preload_state_of(obs_source_t *transition)
{
	uint8_t stack[256];
	calldata_t cd;
	// The call data uses the stack buffer instead of the heap, so nothing has to be freed. If the
	// transition has no such procedure, the default state is returned.
	calldata_init_fixed(&cd, stack, sizeof(stack));
	preload_state s;
	if (!proc_handler_call(obs_source_get_proc_handler(transition), "quorvel_preload_state",
			       &cd))
		return s;
	const char *state = calldata_string(&cd, "state");
	s.state = state ? state : "";
	s.held = calldata_int(&cd, "held");
	s.raw = calldata_int(&cd, "raw");
	s.fills = calldata_int(&cd, "fills");
	s.store = calldata_int(&cd, "store");
	return s;
}

namespace {

void on_stored_render(void *param, calldata_t *data)
{
	auto *tally = static_cast<stored_tally *>(param);
	// Frames in which no clip picture was drawn count neither as stored nor as decoded.
	if (calldata_int(data, "picture") <= 0)
		return;
	if (calldata_bool(data, "stored"))
		tally->stored++;
	else
		tally->decoded++;
}

} // namespace

// The signal handler keeps a bare pointer to this tally, so it must stay alive and in place until
// disconnect is called with the same transition.
void stored_tally::connect(obs_source_t *transition)
{
	signal_handler_connect(obs_source_get_signal_handler(transition), "quorvel_render",
			       on_stored_render, this);
}

void stored_tally::disconnect(obs_source_t *transition)
{
	signal_handler_disconnect(obs_source_get_signal_handler(transition), "quorvel_render",
				  on_stored_render, this);
}

long long setting_int(obs_source_t *source, const char *key)
{
	OBSDataAutoRelease settings = obs_source_get_settings(source);
	return obs_data_get_int(settings, key);
}

// Gives the clip a modification time never used before, so the probe's
// cache (by path, size and time) does not know it.
bool renew_mtime(const std::string &path, int serial)
{
	timespec times[2];
	clock_gettime(CLOCK_REALTIME, &times[0]);
	// The milliseconds stay and the last six digits become the serial: 123456789 ns with serial 7
	// gives 123000007. Calls within the same millisecond therefore still differ as long as their
	// serials do.
	times[0].tv_nsec = (times[0].tv_nsec / 1000000) * 1000000 + serial % 1000000;
	times[1] = times[0];
	return utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

std::chrono::milliseconds whole_run_limit(long long count, uint32_t fps)
{
	// Four times the run's length at one picture per output frame, plus 5 s: 120 pictures at 60
	// fps give 8000 + 5000 ms, so 13 s. fps must not be 0.
	return std::chrono::milliseconds(int64_t(count) * 4000 / fps + 5000);
}

double rss_kib()
{
	FILE *f = fopen("/proc/self/statm", "r");
	if (!f)
		return NAN;
	long size = 0, resident = 0;
	// The second field counts resident pages, not bytes: 2560 pages of 4096 bytes make 10240 KiB.
	// A failed read gives NAN, which cannot pass for a real size.
	int read = fscanf(f, "%ld %ld", &size, &resident);
	fclose(f);
	return read == 2 ? double(resident) * double(sysconf(_SC_PAGESIZE)) / 1024.0 : NAN;
}

double heap_kib()
{
	// Blocks that malloc maps on their own are not part of uordblks, so hblkhd is added; large
	// buffers would otherwise be left out.
	struct mallinfo2 heap = mallinfo2();
	return double(heap.uordblks + heap.hblkhd) / 1024.0;
}

bool bench_host::start(const options &opt)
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
	// If this or a later step fails the host stays set, so shutdown still has it to take down.
	module = host->load_module(QUORVEL_BENCH_MODULE_BINARY, QUORVEL_BENCH_MODULE_DATA, &error);
	if (!module) {
		fprintf(stderr, "module: %s\n", error.c_str());
		return false;
	}
	av_log_set_level(AV_LOG_ERROR);
	scene_a = host->create_color_source("scene A", 0xFFFF0000);
	scene_b = host->create_color_source("scene B", 0xFF0000FF);
	return scene_a && scene_b;
}

watched *bench_host::make_transition(const std::string &path, long long cut_frame)
{
	OBSDataAutoRelease settings = clip_settings(path, cut_frame);
	return make_transition_with(settings);
}

watched *bench_host::make_transition_with(obs_data_t *settings)
{
	watched *w = find_watched(nullptr);
	if (!w)
		return nullptr;
	obs_source_t *t =
	    obs_source_create_private("quorvel_transition", "bench transition", settings);
	if (!t)
		return nullptr;
	transitions.emplace_back(t);
	signal_handler_t *signals = obs_source_get_signal_handler(t);
	signal_handler_connect(signals, "quorvel_render", on_quorvel_render, nullptr);
	signal_handler_connect(signals, "activate", on_activate, w);
	signal_handler_connect(signals, "update", on_watched_update, w);
	// With 1.0 as the last time, the first sampled frame with t below 1 counts as a run start.
	w->last_t = 1.0f;
	w->activated_at = 0;
	w->updated_at = 0;
	// Stored last, because the render wrapper finds the slot by its source: from here on the
	// graphics thread may use the fields set above.
	w->source = t;
	return w;
}

void bench_host::release_transition(watched *w)
{
	obs_source_t *t = w->source.load();
	// Clearing the source first stops new samples for this transition; t keeps the pointer for the
	// disconnects below.
	w->source = nullptr;
	signal_handler_t *signals = obs_source_get_signal_handler(t);
	signal_handler_disconnect(signals, "quorvel_render", on_quorvel_render, nullptr);
	signal_handler_disconnect(signals, "activate", on_activate, w);
	signal_handler_disconnect(signals, "update", on_watched_update, w);
	// The held reference goes last.
	transitions.erase(std::find(transitions.begin(), transitions.end(), t));
}

long long bench_host::frame_count(obs_source_t *t)
{
	return setting_int(t, "numberOfFrames");
}

void bench_host::begin(watched *w)
{
	host->set_transition_source(w->source, scene_a);
	host->set_output(w->source);
	host->start_transition(w->source, scene_b, true, 1000);
}

long bench_host::raise_t(watched *w)
{
	// The index is taken before the time changes, so the first frame rendered with the new time
	// cannot be missed.
	size_t from = sample_count();
	host->set_manual_time(w->source, 0.9f);
	return wait_sample(
	    from, [&](const render_sample &s) { return s.source == w->source && s.t > 0.8f; }, 5s);
}

// Raises t to 0.9 and waits until that was rendered, then drops it to 0.1. Without the wait the
// graphics thread might never see the high value, and the drop would not register as a run start.
// Returns the index of the run's first sample, or -1.
long bench_host::new_run(watched *w)
{
	long up = raise_t(w);
	if (up < 0)
		return -1;
	host->set_manual_time(w->source, 0.1f);
	return wait_sample(
	    size_t(up),
	    [&](const render_sample &s) { return s.source == w->source && s.run_start; }, 5s);
}

// Waits for the given picture or a later one, as pictures can be skipped. A clip that ends earlier
// also ends the wait: for picture 20, the sequence 0, 1, 2, 0 returns at the last 0, while the
// leading 0 does not count because nothing was shown yet.
long bench_host::hold(watched *w, long start, int picture, std::chrono::milliseconds timeout)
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

// The sample at start is not counted: with 5 frames this returns the fifth sample of this
// transition after it. Samples of other transitions are passed over.
long bench_host::frames(watched *w, long start, int frames)
{
	int seen = 0;
	return wait_sample(
	    size_t(start) + 1,
	    [&](const render_sample &s) { return s.source == w->source && ++seen >= frames; }, 10s);
}

bool bench_host::plain_run(watched *plain, size_t frames, long *start, long *end, uint32_t *lagged)
{
	host->set_output(plain->source);
	uint32_t lagged_before = host->lagged_frames();
	*start = new_run(plain);
	*end = *start < 0 ? -1 : this->frames(plain, *start, int(frames) - 1);
	// The run's first sample is already one of its frames, so only frames - 1 more were waited
	// for. A failed start has left the end at -1 too.
	if (*end < 0) {
		fprintf(stderr, "the run without a clip did not render\n");
		return false;
	}
	// Frames that lag in this time after the last sample still go into the count.
	std::this_thread::sleep_for(100ms);
	*lagged = host->lagged_frames() - lagged_before;
	return true;
}

long bench_host::shutdown()
{
	if (!host)
		return 0;
	// References go from the outside in: the output, the transitions, the scenes, and only then
	// libobs, whose leak count would otherwise include objects still held here. A second call
	// finds no host and returns 0.
	host->set_output(nullptr);
	for (watched &w : watch_list) {
		if (w.source.load())
			release_transition(&w);
	}
	scene_a = nullptr;
	scene_b = nullptr;
	long leaks = host->shutdown();
	host.reset();
	return leaks;
}

bool is_module_transition(obs_source_t *t)
{
	return strcmp(obs_source_get_id(t), "quorvel_transition") == 0;
}

namespace {

// The end of a switch, told by the transition's "transition_stop" signal.
struct switch_end {
	std::mutex mutex;
	std::condition_variable ended;
	bool stopped = false;

	static void on_stop(void *param, calldata_t *)
	{
		auto *self = static_cast<switch_end *>(param);
		{
			// Set under the mutex, so the stop cannot fall unnoticed between the waiter's check
			// and its sleep.
			std::lock_guard lock(self->mutex);
			self->stopped = true;
		}
		self->ended.notify_all();
	}
};

} // namespace

// Plays one switch of 1000 ms in real time from scene A to scene B. at_start runs once the
// transition is the output but before it starts, and at_stop runs after the end or the failure, so
// a caller's readings are closed either way.
bool play_switch(bench_host &b, obs_source_t *t, const std::function<void()> &at_start,
		 const std::function<void()> &at_stop)
{
	if (is_module_transition(t) && !quorvel_host::wait_until_ready(t, 120s)) {
		fprintf(stderr, "the transition was not ready\n");
		return false;
	}
	switch_end end;
	signal_handler_t *signals = obs_source_get_signal_handler(t);
	// Connected before the start, so the stop signal cannot be missed. The handler points to a
	// local object and has to be disconnected before every return below.
	signal_handler_connect(signals, "transition_stop", switch_end::on_stop, &end);
	b.host->set_transition_source(t, b.scene_a);
	b.host->set_output(t);
	if (at_start)
		at_start();
	bool ok = b.host->start_transition(t, b.scene_b, false, 1000);
	{
		std::unique_lock lock(end.mutex);
		// If the start failed, the wait is skipped instead of running into its 60 s limit.
		ok = ok && end.ended.wait_for(lock, 60s, [&] { return end.stopped; });
	}
	if (at_stop)
		at_stop();
	b.host->set_output(b.scene_a);
	signal_handler_disconnect(signals, "transition_stop", switch_end::on_stop, &end);
	if (!ok)
		fprintf(stderr, "the switch did not end\n");
	return ok;
}

bool load_obs_transitions(bench_host &b)
{
	const std::string lib = "/usr/lib/x86_64-linux-gnu/obs-plugins/";
	const std::string data = "/usr/share/obs/obs-plugins/";
	// OBS's clip transition plays its file through the media source of obs-ffmpeg, so both modules
	// are needed.
	for (const char *name : {"obs-ffmpeg", "obs-transitions"}) {
		std::string error;
		if (!b.host->load_module(lib + name + ".so", data + name, &error)) {
			fprintf(stderr, "%s\n", error.c_str());
			return false;
		}
	}
	return true;
}

bool clip_pair::set_up()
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
	// Passing the last existing index makes the search begin with the next sample. With none
	// recorded it is -1, which becomes 0 after the + 1 in hold.
	b.hold(clip, long(sample_count()) - 1, opt.hold, 5s);
	b.begin(plain);
	b.frames(plain, long(sample_count()) - 1, 5);
	return true;
}

// Reads the number after the first line starting with key: "VmHWM:" on "VmHWM:   52340 kB" gives
// 52340, with the unit ignored. The key should include the colon, or a longer name with the same
// beginning could match first. Returns -1 if the file or the key is not there.
double proc_field(const std::string &path, const char *key)
{
	FILE *f = fopen(path.c_str(), "r");
	if (!f)
		return -1;
	char line[256];
	double value = -1;
	size_t length = strlen(key);
	while (fgets(line, sizeof(line), f)) {
		if (strncmp(line, key, length) == 0) {
			value = strtod(line + length, nullptr);
			break;
		}
	}
	fclose(f);
	return value;
}

} // namespace switch_bench_parts
