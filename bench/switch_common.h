#pragma once

// What every mode of bench_switch shares: its options, the record of the
// transitions' render calls (see switch_common.cpp), the host with the
// module and its scenes, and the readings a mode emits.

#include "headless-host.h"

#include <obs.h>
#include <obs.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace switch_bench_parts {

using namespace std::chrono_literals;

struct options {
	std::string mode;
	std::string clip;
	std::string other; // a second clip, for settings changes to a new clip
	int switches = 20;
	int runs = 3;
	int hold = 20; // clip pictures shown before the next switch
	int repeat = 5;
	int cold = 10;          // switches per condition in the frame of an event
	int count = 1;          // idle mode: transitions of the clip
	bool reference = false; // due mode: a run without a clip after each run
	uint32_t width = 1920;
	uint32_t height = 1080;
	uint32_t fps = 60;
	// The clip's frame rate as its timestamps give it (due mode).
	int64_t clip_rate_num = 0;
	int64_t clip_rate_den = 1;
	// The preload modes: transitions of the clip (preload_ten), and whether
	// they are OBS's own clip transition instead (the reference).
	int transitions = 1;
	bool stinger = false;
	// The versus mode: the clip picture at which the scene cuts to B.
	long long cut = 1;
};

// The modes, one file each.
int run_switches(const options &opt);
int run_due(const options &opt);
int run_update(const options &opt);
int run_held(const options &opt);
int run_one(const options &opt);
int run_growth(const options &opt);
int run_idle(const options &opt);
int run_preload_due(const options &opt);
int run_preload_fill(const options &opt);
int run_preload_cpu(const options &opt);
int run_preload_ten(const options &opt);
int run_versus(const options &opt);

int64_t clock_ns(clockid_t clock);
int64_t now_ns();
double ms(int64_t ns);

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

void emit(const char *key, double value);

// The record of render calls, filled on the graphics thread.
size_t sample_count();
// Waits until pred(sample) holds for a sample at or after index from;
// returns its index, or -1 on timeout.
long wait_sample(size_t from, const std::function<bool(const render_sample &)> &pred,
		 std::chrono::milliseconds timeout);
std::vector<render_sample> samples_between(size_t from, size_t to, obs_source_t *source);
// Empties the record, keeping its capacity; reserve touches that capacity
// up front, so that recording adds nothing to resident memory later.
void clear_samples();
void reserve_samples(size_t count);

// A transition's settings with the clip (none for an empty path).
OBSDataAutoRelease clip_settings(const std::string &path, long long cut_frame);
// The same with the clip preloaded into the module's clip store, or not.
OBSDataAutoRelease preload_settings(const std::string &path, long long cut_frame, bool preload);

// What a transition's "quorvel_preload_state" procedure tells: its clip's
// store entry ("none" without preload, "filling", "filled", "failed"),
// the bytes it holds and its pictures' raw bytes, and of the module's
// store the fills begun and the bytes held.
struct preload_state {
	std::string state;
	long long held = 0;
	long long raw = 0;
	long long fills = 0;
	long long store = 0;
};
preload_state preload_state_of(obs_source_t *transition);

// The pictures a transition drew replayed from the clip store and those
// decoded from the file (its "quorvel_render" signal's "stored"), counted
// from connect to disconnect.
struct stored_tally {
	std::atomic<long> stored{0};
	std::atomic<long> decoded{0};

	void connect(obs_source_t *transition);
	void disconnect(obs_source_t *transition);
};
long long setting_int(obs_source_t *source, const char *key);
// Gives the clip a modification time never used before, so the probe's
// cache (by path, size and time) does not know it.
bool renew_mtime(const std::string &path, int serial);
// How long a whole run of count pictures may take.
std::chrono::milliseconds whole_run_limit(long long count, uint32_t fps);

// Resident memory, and the bytes malloc has handed out and not had back, in KiB.
double rss_kib();
double heap_kib();

// The headless host with the module, two colour scenes and the watched
// transitions. Every call from the main thread.
struct bench_host {
	std::unique_ptr<quorvel_host::headless_host> host;
	obs_module_t *module = nullptr;
	// Declared after host: every reference goes before the host does.
	OBSSourceAutoRelease scene_a;
	OBSSourceAutoRelease scene_b;
	std::vector<OBSSourceAutoRelease> transitions;

	bool start(const options &opt);
	// A watched transition with the clip (none for an empty path).
	watched *make_transition(const std::string &path, long long cut_frame);
	// A watched transition with settings of the mode's own (preloading).
	watched *make_transition_with(obs_data_t *settings);
	// Releases a transition that is no longer the output, freeing its slot.
	void release_transition(watched *w);
	long long frame_count(obs_source_t *t);
	// Shows t on scene A and starts a manual switch to B (t = 0: a run).
	void begin(watched *w);
	// Raises t of the output transition w (no new run); returns the index
	// of the first render call with it, or -1.
	long raise_t(watched *w);
	// Starts a new run of the output transition w: t up, then back down.
	// Returns the index of the render call that started it, or -1.
	long new_run(watched *w);
	// Waits until the run begun at sample `start` shows picture `picture`
	// (or has ended, or the time is up); returns the index reached.
	long hold(watched *w, long start, int picture, std::chrono::milliseconds timeout);
	// Waits for `frames` more render calls of w.
	long frames(watched *w, long start, int frames);
	// A run of `frames` frames of plain (a transition without a clip) on
	// the output: the host's own lag on these cores. Its first and last
	// render calls' indices, and the output frames lagged over it; false
	// (logged) when it did not render.
	bool plain_run(watched *plain, size_t frames, long *start, long *end, uint32_t *lagged);
	// Releases every reference and shuts the host down; libobs's leak count.
	long shutdown();
};

// How long a "ready" switch waits after its transition became the output:
// time for the module to open the clip and decode its first picture ahead
// of the run, as it has when a user's switch comes long after.
constexpr auto ready_wait = 300ms;

// Whether t is the module's transition (not OBS's clip transition).
bool is_module_transition(obs_source_t *t);

// One automatic switch of t from scene A to B on the output, played until
// its "transition_stop" (the module's transition waited for until ready
// first); the output shows scene A again after it. at_start runs just
// before the switch starts, at_stop once it has stopped (or the wait gave
// up). False when it was not ready or did not end.
bool play_switch(bench_host &b, obs_source_t *t, const std::function<void()> &at_start = {},
		 const std::function<void()> &at_stop = {});

// Loads OBS's own clip transition (its obs-transitions module, and
// obs-ffmpeg, whose media source plays its clip) as Debian installs them.
bool load_obs_transitions(bench_host &b);

// One transition with the clip, one without (the reference), both warmed
// up: what the switches and due modes start from.
struct clip_pair {
	const options &opt;
	bench_host b;
	watched *clip = nullptr;
	watched *plain = nullptr;
	long long count = 0;
	uint64_t interval = 0;

	explicit clip_pair(const options &o) : opt(o) {}
	bool set_up();
};

// A "Key:  value" field of a /proc file, as a number (-1 without it).
double proc_field(const std::string &path, const char *key);

} // namespace switch_bench_parts
