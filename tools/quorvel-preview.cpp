// quorvel-preview: renders one switch between two scenes with the quorvel
// transition, run by the real module in a headless OBS, and writes it out
// as a contact sheet, a video, frame labels and (on request) every frame.
//
// What each frame shows comes from the module itself: its "quorvel_render"
// signal tells, on the render thread, the clip picture drawn and the scene
// under it, stamped with the video time of the frame being rendered, which
// is the timestamp the captured output frame carries.

#include "headless-host.h"
#include "host-tone.h"

#include "clip-info.h"
#include "preview-options.h"
#include "preview-outputs.h"
#include "progress-meter.h"

extern "C" {
#include <libavutil/log.h>
}

#include <obs.hpp>
#include <util/platform.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <system_error>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

enum exit_code {
	exit_ok = 0,
	exit_clip_unusable = 1, // the placeholder was rendered instead
	exit_bad_input = 2,
	exit_failed = 3,
};

constexpr const char *program = "quorvel-preview";
constexpr const char *module_file = "quorvel-transition.so";
// Frames of scene A kept from before the switch, and of scene B after it.
constexpr size_t lead_in_frames = 3;
constexpr size_t tail_frames = 6;
// What OBS shows without a usable clip.
constexpr int64_t placeholder_ms = 3000;

void fail_line(const std::string &text)
{
	fprintf(stderr, "%s: %s\n", program, text.c_str());
}

// Where this program finds the module and the bundled sample: next to an
// installed copy of itself (<prefix>/bin), else in the build tree it was
// built in.
struct install_paths {
	std::string module_binary;
	std::string module_data;
	std::string sample_dir;
};

install_paths default_paths()
{
	install_paths paths;
	paths.module_binary =
	    std::string(QUORVEL_PREVIEW_BUILD_MODULE_DIR) + "/bin/64bit/" + module_file;
	paths.module_data = std::string(QUORVEL_PREVIEW_BUILD_MODULE_DIR) + "/data";
	paths.sample_dir = QUORVEL_PREVIEW_BUILD_SAMPLE_DIR;

	std::error_code ec;
	fs::path self = fs::read_symlink("/proc/self/exe", ec);
	if (ec)
		return paths;
	fs::path prefix = self.parent_path().parent_path();
	fs::path binary = prefix / QUORVEL_PREVIEW_INSTALLED_MODULE;
	if (fs::is_regular_file(binary, ec)) {
		paths.module_binary = binary.string();
		paths.module_data = (prefix / QUORVEL_PREVIEW_INSTALLED_DATA).string();
	}
	fs::path sample = prefix / QUORVEL_PREVIEW_INSTALLED_SAMPLE;
	if (fs::is_directory(sample, ec))
		paths.sample_dir = sample.string();
	return paths;
}

bool readable_file(const std::string &path)
{
	std::error_code ec;
	if (!fs::is_regular_file(path, ec))
		return false;
	std::ifstream in(path, std::ios::binary);
	return bool(in);
}

// Makes the output folder (and frames/ in it) and proves it writable by
// creating a file there. Old frame files are removed, so that the folder
// never mixes two runs.
bool prepare_output(const std::string &dir, bool frames, std::string *error)
{
	std::error_code ec;
	fs::create_directories(dir, ec);
	if (ec || !fs::is_directory(dir)) {
		*error = "cannot create output folder '" + dir +
			 "': " + (ec ? ec.message() : std::string("not a folder"));
		return false;
	}
	fs::path probe = fs::path(dir) / ".quorvel-preview-write-test";
	FILE *file = fopen(probe.c_str(), "w");
	if (!file) {
		*error = "cannot write to output folder '" + dir + "': " + strerror(errno);
		return false;
	}
	fclose(file);
	fs::remove(probe, ec);

	fs::path frames_dir = fs::path(dir) / "frames";
	if (!frames)
		return true;
	fs::create_directories(frames_dir, ec);
	if (ec) {
		*error = "cannot create '" + frames_dir.string() + "': " + ec.message();
		return false;
	}
	for (const fs::directory_entry &entry : fs::directory_iterator(frames_dir, ec)) {
		std::string name = entry.path().filename().string();
		if (name.starts_with("frame-") && name.ends_with(".png"))
			fs::remove(entry.path(), ec);
	}
	return true;
}

// What the module reported for each rendered frame of the switch, by video
// time; filled on the render thread, read on the main thread.
struct render_log {
	struct entry {
		int picture = 0;
		bool scene_b = false;
		bool matte = false; // a track matte chose between the scenes
		int due = 0;        // the picture due at that frame, 0 without a clip
	};
	std::mutex mutex;
	std::map<uint64_t, entry> frames; // guarded by mutex
	// Video time of the first frame rendered after the switch ended, or 0.
	std::atomic<uint64_t> end_time{0};

	bool find(uint64_t timestamp, entry *out)
	{
		std::lock_guard lock(mutex);
		auto it = frames.find(timestamp);
		if (it == frames.end())
			return false;
		*out = it->second;
		return true;
	}
};

void on_quorvel_render(void *data, calldata_t *cd)
{
	auto *log = static_cast<render_log *>(data);
	render_log::entry e;
	e.picture = int(calldata_int(cd, "picture"));
	e.scene_b = calldata_bool(cd, "scene_b");
	e.matte = calldata_bool(cd, "matte");
	e.due = int(calldata_int(cd, "due"));
	uint64_t now = obs_get_video_frame_time();
	std::lock_guard lock(log->mutex);
	log->frames[now] = e;
}

void on_video_stop(void *data, calldata_t *)
{
	// Emitted while rendering the first frame that no longer transitions.
	static_cast<render_log *>(data)->end_time = obs_get_video_frame_time();
}

long long setting_int(obs_source_t *source, const char *key)
{
	OBSDataAutoRelease settings = obs_source_get_settings(source);
	return obs_data_get_int(settings, key);
}

obs_source_t *make_picture(quorvel_host::headless_host *host, const char *name,
			   const scene_choice &choice)
{
	if (choice.is_colour)
		return host->create_color_source(name, 0xFF000000u | choice.rgb);
	return host->create_image_source(name, choice.path.c_str());
}

// The scene's picture, and with a tone of the given frequency (not 0) a
// scene holding both.
obs_source_t *make_scene(quorvel_host::headless_host *host, const char *name,
			 const scene_choice &choice, double tone_hz)
{
	OBSSourceAutoRelease picture = make_picture(host, name, choice);
	if (!picture || tone_hz <= 0.0)
		return picture ? obs_source_get_ref(picture) : nullptr;
	OBSSourceAutoRelease tone = quorvel_host::create_tone_source(name, tone_hz, 0.2);
	obs_scene_t *scene = obs_scene_create_private(name);
	if (!scene || !tone) {
		obs_scene_release(scene);
		return nullptr;
	}
	obs_scene_add(scene, picture);
	obs_scene_add(scene, tone);
	return obs_scene_get_source(scene);
}

std::string rate_text(int num, int den)
{
	char text[32];
	if (den == 1)
		snprintf(text, sizeof(text), "%d", num);
	else
		snprintf(text, sizeof(text), "%.3f", den > 0 ? double(num) / den : 0.0);
	return text;
}

std::string absolute_text(const std::string &path)
{
	std::error_code ec;
	fs::path abs = fs::absolute(path, ec);
	return ec ? path : abs.lexically_normal().string();
}

// The result of capturing one switch.
struct switch_run {
	bool started = false;
	uint64_t start_time = 0;  // video time of the switch's first frame
	uint64_t end_time = 0;    // video time of the first frame after it
	size_t switch_frames = 0; // captured frames from start to end
	int64_t first_picture_us = -1;
	bool first_frame_scene_b = false;
	std::set<int> pictures;       // distinct clip pictures drawn during the switch
	std::map<int, int> frames_of; // output frames each picture was drawn in
	std::set<int> due;            // pictures due at some output frame
	int late_frames = 0;          // frames that drew an earlier picture than the due one
	int first_b_picture = 0;      // the first picture drawn over scene B, 0 for none
	int off_frames = 0;           // frames that drew another picture than the due one
};

struct preview_job {
	preview_options options;
	install_paths paths;
	std::string clip_path;
	bool clip_opened = false;
	clip_info clip;
	// Set once the preview knows the clip cannot be used; printed once.
	std::string clip_problem;
};

// What capture_switch keeps between the batches of frames it takes.
struct capture_state {
	// Frames of scene A before the switch; the last few are kept.
	std::deque<quorvel_host::captured_frame> lead_in;
	size_t tail = 0; // frames emitted after the switch ended
	frame_label last_switch_label;
};

class preview_runner {
      public:
	explicit preview_runner(preview_job &j) : job(j), progress(stdout) {}
	int run();
	// Tells once, in one line, that the clip cannot be used.
	void report_clip_problem(const std::string &problem);

      private:
	int start_host();
	int create_scenes();
	bool create_transition();
	int64_t expected_length_ms() const;
	bool open_outputs(std::string *error);
	bool write_sound(std::string *error);
	bool capture(uint32_t *lagged, std::string *error);
	bool capture_switch(std::string *error);
	bool capture_lead_in(capture_state *state, std::string *error);
	bool within_limits(std::chrono::steady_clock::time_point begun, std::string *error) const;
	bool take_frame(quorvel_host::captured_frame &f, capture_state *state, std::string *error);
	bool begin_switch(const quorvel_host::captured_frame &f, bool scene_b, capture_state *state,
			  std::string *error);
	frame_label label_frame(const quorvel_host::captured_frame &f, bool rendered,
				const render_log::entry &e, capture_state *state);
	void tally_due(const render_log::entry &e);
	void print_pictures() const;
	void print_cut() const;
	void show_progress();
	bool finish_outputs(std::string *error);
	long shutdown_host();
	void print_summary(uint32_t lagged) const;
	bool emit(const quorvel_host::captured_frame &frame, const frame_label &label,
		  std::string *error);

	preview_job &job;
	progress_meter progress;
	std::unique_ptr<quorvel_host::headless_host> host;
	// Declared after host: every reference goes before the host does, as
	// libobs counts what is left.
	OBSSourceAutoRelease scene_a;
	OBSSourceAutoRelease scene_b;
	OBSSourceAutoRelease transition;
	render_log log;
	preview_outputs outputs;
	switch_run result;
	quorvel_host::sound_capture sound;
	// Video times of the first and last frame written.
	uint64_t first_written = 0;
	uint64_t last_written = 0;
	long long frame_count = 1;
	long long cut_frame = 1;
	int64_t expected_ms = placeholder_ms;
	bool clip_problem_reported = false;
};

void preview_runner::report_clip_problem(const std::string &problem)
{
	if (clip_problem_reported)
		return;
	clip_problem_reported = true;
	job.clip_problem = problem;
	fail_line(problem + "; rendering the placeholder card instead");
}

bool preview_runner::emit(const quorvel_host::captured_frame &frame, const frame_label &label,
			  std::string *error)
{
	if (outputs.frame_count() == 0)
		first_written = frame.timestamp;
	last_written = frame.timestamp;
	return outputs.add(frame.bgra.data(), int(frame.width) * 4, label, error);
}

// Lets scene A settle on the output before switching.
bool preview_runner::capture_lead_in(capture_state *state, std::string *error)
{
	host->start_capture();
	sound.start();
	if (!host->wait_frames(lead_in_frames + 1, 10s)) {
		*error = "the host renders no output frames";
		return false;
	}
	for (quorvel_host::captured_frame &f : host->take_frames())
		state->lead_in.push_back(std::move(f));
	return true;
}

// Generous: a loaded machine renders slowly, but the switch itself runs on
// the video clock and ends on time.
bool preview_runner::within_limits(std::chrono::steady_clock::time_point begun,
				   std::string *error) const
{
	auto now = std::chrono::steady_clock::now();
	if (!result.started && now > begun + 15s) {
		*error = "the switch did not start (no frame rendered by the transition)";
		return false;
	}
	if (now > begun + std::chrono::milliseconds(expected_ms * 3) + 20s) {
		*error = "the switch did not end within " +
			 std::to_string((expected_ms * 3 + 20000) / 1000) + " s";
		return false;
	}
	return true;
}

// The first frame the transition rendered: the switch starts here, after
// the last few frames of scene A.
bool preview_runner::begin_switch(const quorvel_host::captured_frame &f, bool scene_b,
				  capture_state *state, std::string *error)
{
	result.started = true;
	result.start_time = f.timestamp;
	result.first_frame_scene_b = scene_b;
	while (state->lead_in.size() > lead_in_frames)
		state->lead_in.pop_front();
	for (const quorvel_host::captured_frame &a : state->lead_in) {
		frame_label label;
		label.time_us = (int64_t(a.timestamp) - int64_t(result.start_time)) / 1000;
		label.scene = 'A';
		if (!emit(a, label, error))
			return false;
	}
	state->lead_in.clear();
	return true;
}

frame_label preview_runner::label_frame(const quorvel_host::captured_frame &f, bool rendered,
					const render_log::entry &e, capture_state *state)
{
	frame_label label;
	label.time_us = (int64_t(f.timestamp) - int64_t(result.start_time)) / 1000;
	uint64_t end_time = log.end_time.load();
	if (end_time != 0 && f.timestamp >= end_time) {
		result.end_time = end_time;
		label.scene = 'B';
		state->tail++;
		return label;
	}
	result.switch_frames++;
	if (!rendered) {
		// A repeat that the host sends for a late rendering: it shows
		// what the frame before it showed.
		int64_t time_us = label.time_us;
		label = state->last_switch_label;
		label.time_us = time_us;
		return label;
	}
	label.picture = e.picture;
	label.scene = e.matte ? 'M' : e.scene_b ? 'B' : 'A';
	label.in_switch = true;
	state->last_switch_label = label;
	if (e.picture > 0) {
		result.pictures.insert(e.picture);
		result.frames_of[e.picture]++;
		if (e.scene_b && result.first_b_picture == 0)
			result.first_b_picture = e.picture;
		if (result.first_picture_us < 0)
			result.first_picture_us = label.time_us;
	}
	tally_due(e);
	return label;
}

// Which picture was due at the frame, against the one drawn.
void preview_runner::tally_due(const render_log::entry &e)
{
	if (e.due <= 0 || e.due > frame_count)
		return;
	result.due.insert(e.due);
	if (e.picture != e.due)
		result.off_frames++;
	if (e.picture < e.due)
		result.late_frames++;
}

bool preview_runner::take_frame(quorvel_host::captured_frame &f, capture_state *state,
				std::string *error)
{
	render_log::entry e;
	bool rendered = log.find(f.timestamp, &e);
	if (!result.started) {
		if (!rendered) {
			state->lead_in.push_back(std::move(f));
			return true;
		}
		if (!begin_switch(f, e.scene_b, state, error))
			return false;
	}
	return emit(f, label_frame(f, rendered, e, state), error);
}

void preview_runner::show_progress()
{
	if (!result.started || expected_ms <= 0)
		return;
	double done = log.end_time.load() ? 1.0
					  : double(os_gettime_ns() - result.start_time) /
						(double(expected_ms) * 1e6);
	progress.update(std::min(done, 0.99));
}

bool preview_runner::capture_switch(std::string *error)
{
	capture_state state;
	if (!capture_lead_in(&state, error))
		return false;
	progress.begin("rendering the switch");
	if (!host->start_transition(transition, scene_b, false, 1000)) {
		*error = "the host refused to start the switch";
		return false;
	}
	auto begun = std::chrono::steady_clock::now();
	while (state.tail < tail_frames) {
		if (!within_limits(begun, error))
			return false;
		host->wait_frames(1, 100ms);
		for (quorvel_host::captured_frame &f : host->take_frames()) {
			if (!take_frame(f, &state, error))
				return false;
			if (state.tail >= tail_frames)
				break;
		}
		show_progress();
	}
	host->stop_capture();
	host->take_frames();
	char note[64];
	snprintf(note, sizeof(note), "%zu frames", outputs.frame_count());
	progress.end(note);
	return true;
}

int preview_runner::start_host()
{
	const preview_options &o = job.options;
	quorvel_host::host_options host_options;
	host_options.width = o.width;
	host_options.height = o.height;
	host_options.fps_num = o.fps;
	host_options.fps_den = 1;
	host_options.echo_log = o.verbose;
	std::string error;
	host = quorvel_host::headless_host::start(host_options, &error);
	if (!host) {
		fail_line("cannot start the headless OBS host: " + error);
		return exit_failed;
	}
	if (!host->load_module(job.paths.module_binary, job.paths.module_data, &error)) {
		fail_line(error);
		return exit_failed;
	}
	quorvel_host::register_tone_source();
	return exit_ok;
}

int preview_runner::create_scenes()
{
	const preview_options &o = job.options;
	scene_a = make_scene(host.get(), "scene A", o.scene_a, o.scene_tones ? 400.0 : 0.0);
	scene_b = make_scene(host.get(), "scene B", o.scene_b, o.scene_tones ? 700.0 : 0.0);
	if (scene_a && scene_b)
		return exit_ok;
	const scene_choice &bad = scene_a ? o.scene_b : o.scene_a;
	fail_line(std::string("cannot load the picture of scene ") + (scene_a ? "B" : "A") + " '" +
		  bad.path + "'");
	return exit_bad_input;
}

// The transition with the clip; without a cut frame or time given, it cuts
// at half of the clip's pictures. The module may clamp what it is given.
bool preview_runner::create_transition()
{
	const preview_options &o = job.options;
	OBSDataAutoRelease settings = obs_data_create();
	obs_data_set_string(settings, "quorvelPath", job.clip_path.c_str());
	obs_data_set_bool(settings, "hw_decode", o.hw_decode);
	obs_data_set_int(settings, "cutFrame", o.cut_frame_given ? o.cut_frame : 1);
	if (o.cut_ms_given) {
		obs_data_set_string(settings, "cutMode", "time");
		obs_data_set_int(settings, "cutTimeMs", o.cut_ms);
	}
	obs_data_set_bool(settings, "clipSound", o.clip_sound);
	obs_data_set_int(settings, "clipSoundVolume", o.clip_volume);
	obs_data_set_int(settings, "clipSoundMonitoring", o.clip_monitoring);
	obs_data_set_int(settings, "sceneSoundFade", o.scene_fade);
	static const char *const mattes[] = {"off", "beside", "below", "file"};
	obs_data_set_string(settings, "matteLayout", mattes[o.matte]);
	obs_data_set_string(settings, "mattePath", o.matte_file.c_str());
	obs_data_set_bool(settings, "matteInvert", o.matte_invert);
	transition = obs_source_create_private("quorvel_transition", "quorvel preview", settings);
	if (!transition) {
		fail_line("the module could not create the transition (see --verbose)");
		return false;
	}
	frame_count = setting_int(transition, "numberOfFrames");
	if (job.clip_opened && frame_count < 2)
		report_clip_problem("the clip '" + job.clip_path +
				    "' decodes to fewer than two pictures");
	if (!o.cut_frame_given && !o.cut_ms_given && frame_count >= 2) {
		OBSDataAutoRelease update = obs_data_create();
		obs_data_set_int(update, "cutFrame", frame_count / 2);
		obs_source_update(transition, update);
	}
	cut_frame = setting_int(transition, "cutFrame");
	// The module applies settings on a worker of its own: the switch waits
	// until they are in force and the clip's first pictures wait converted.
	if (job.clip_opened && frame_count >= 2 &&
	    !quorvel_host::wait_until_ready(transition, std::chrono::seconds(30)))
		report_clip_problem("the module did not get the clip '" + job.clip_path +
				    "' ready");
	return true;
}

int64_t preview_runner::expected_length_ms() const
{
	if (job.clip_problem.empty() && frame_count >= 2 && job.clip.fps() > 0)
		return int64_t(double(frame_count) * 1000.0 / job.clip.fps());
	return placeholder_ms;
}

bool preview_runner::open_outputs(std::string *error)
{
	const preview_options &o = job.options;
	outputs_config config;
	config.dir = o.out_dir;
	config.frames = o.frames;
	config.width = int(o.width);
	config.height = int(o.height);
	config.fps = int(o.fps);
	config.thumb_width = o.thumb_width;
	config.sound_rate = int(quorvel_host::host_sample_rate);
	return outputs.open(config, error);
}

// The host's mixed sound from the video's first frame to the end of its
// last, silence where none was captured.
bool preview_runner::write_sound(std::string *error)
{
	uint64_t frame_ns = 1000000000ULL / job.options.fps;
	// The mix of a moment comes a little after its picture.
	sound.wait_until(last_written + frame_ns, 5s);
	sound.stop();
	quorvel_host::captured_sound captured = sound.take();
	size_t count =
	    size_t(outputs.frame_count()) * quorvel_host::host_sample_rate / job.options.fps;
	std::vector<float> channels[2];
	int64_t first = captured.index_at(first_written);
	for (int ch = 0; ch < 2; ch++) {
		const std::vector<float> &in = captured.samples[ch];
		channels[ch].assign(count, 0.0f);
		for (size_t i = 0; i < count; i++) {
			int64_t at = first + int64_t(i);
			if (at >= 0 && at < int64_t(in.size()))
				channels[ch][i] = in[size_t(at)];
		}
	}
	return outputs.add_sound(channels[0].data(), channels[1].data(), count, error);
}

// Shows the transition on the output and captures one switch; lagged
// receives the frames the host rendered too late meanwhile.
bool preview_runner::capture(uint32_t *lagged, std::string *error)
{
	signal_handler_t *signals = obs_source_get_signal_handler(transition);
	signal_handler_connect(signals, "quorvel_render", on_quorvel_render, &log);
	signal_handler_connect(signals, "transition_video_stop", on_video_stop, &log);
	host->set_transition_source(transition, scene_a);
	host->set_output(transition);
	uint32_t lagged_before = host->lagged_frames();

	bool captured = capture_switch(error) && write_sound(error);

	host->stop_capture();
	sound.stop();
	host->set_output(nullptr);
	signal_handler_disconnect(signals, "quorvel_render", on_quorvel_render, &log);
	signal_handler_disconnect(signals, "transition_video_stop", on_video_stop, &log);
	*lagged = host->lagged_frames() - lagged_before;
	return captured;
}

bool preview_runner::finish_outputs(std::string *error)
{
	std::string cut = job.options.cut_ms_given
			      ? "cut at " + std::to_string(job.options.cut_ms) + " ms"
			      : "cut frame " + std::to_string(cut_frame);
	std::string title = "quorvel preview  " +
			    (job.clip_problem.empty() ? fs::path(job.clip_path).filename().string()
						      : std::string("no clip: placeholder")) +
			    "  " + cut;
	return outputs.finish(title, error);
}

// libobs's count of what is left: every reference goes first.
long preview_runner::shutdown_host()
{
	transition = nullptr;
	scene_a = nullptr;
	scene_b = nullptr;
	return host->shutdown();
}

// Pictures drawn against the run's timeline: every picture due is drawn in
// the frames it is due; a clip faster than the output passes some over by
// design; a machine too slow for the clip draws some frames late.
void preview_runner::print_pictures() const
{
	long long drawn = (long long)result.pictures.size();
	long long twice = 0;
	for (const auto &[picture, frames] : result.frames_of)
		twice += frames >= 2;
	// Passed over by design: due in no frame of the run's timeline (a clip
	// faster than the output), whether or not the host rendered each frame.
	long long by_design = 0;
	double clip_fps = job.clip.fps();
	if (clip_fps > double(job.options.fps))
		by_design = frame_count - (long long)std::ceil(double(frame_count) *
							       double(job.options.fps) / clip_fps);
	// The rest that were never drawn were due only in frames the host
	// did not render in time.
	long long lagged_over = frame_count - drawn - by_design;
	printf("  pictures drawn  %lld of %lld (%lld drawn twice or more, %lld passed over by "
	       "design, %lld only due in lagged frames)\n",
	       drawn, frame_count, twice, by_design, lagged_over > 0 ? lagged_over : 0);
	printf("  due picture     %d frames away from it, %d of them late\n", result.off_frames,
	       result.late_frames);
}

// The cut as asked for; a cut at a time names the picture where scene B
// was first drawn under the clip.
void preview_runner::print_cut() const
{
	if (!job.options.cut_ms_given) {
		printf("  cut frame       %lld\n", cut_frame);
		return;
	}
	printf("  cut time        %lld ms, ", job.options.cut_ms);
	if (result.first_b_picture > 0)
		printf("scene B from picture %d\n", result.first_b_picture);
	else
		printf("scene B only after the clip\n");
}

// The sound settings the switch was rendered with.
std::string sound_text(const preview_options &o)
{
	static const char *const monitoring[] = {"monitor off", "monitor only (not in the video)",
						 "monitor and output"};
	std::string text = o.clip_sound ? "the clip's at " + std::to_string(o.clip_volume) + "%, " +
					      monitoring[o.clip_monitoring]
					: std::string("the clip silent");
	text += o.scene_fade ? "; scenes faded around the cut" : "; scenes cross-faded";
	if (o.scene_tones)
		text += " (tones: A 400 Hz, B 700 Hz)";
	return text;
}

// The track matte the switch was rendered with.
std::string matte_text(const preview_options &o)
{
	static const char *const layouts[] = {"off (the cut point decides the scene)",
					      "beside the clip in its file",
					      "below the clip in its file", "the file "};
	std::string text = layouts[o.matte];
	if (o.matte == 3)
		text += absolute_text(o.matte_file);
	if (o.matte != 0 && o.matte_invert)
		text += ", inverted";
	return text;
}

void preview_runner::print_summary(uint32_t lagged) const
{
	const preview_options &o = job.options;
	double length_ms = double(result.end_time - result.start_time) / 1e6;
	printf("\n");
	if (job.clip_problem.empty()) {
		printf("  clip            %s\n", absolute_text(job.clip_path).c_str());
		printf("  clip pictures   %lld at %s fps\n", frame_count,
		       rate_text(job.clip.rate_num, job.clip.rate_den).c_str());
		print_cut();
	} else {
		printf("  clip            none usable: the placeholder card over scene B\n");
	}
	printf("  sound           %s\n", sound_text(o).c_str());
	printf("  track matte     %s\n", matte_text(o).c_str());
	printf("  switch length   %.0f ms (%zu output frames at %u fps)\n", length_ms,
	       result.switch_frames, o.fps);
	if (result.first_picture_us >= 0)
		printf("  first picture   %.0f ms after the switch start\n",
		       double(result.first_picture_us) / 1000.0);
	else
		printf("  first picture   none drawn\n");
	if (job.clip_problem.empty())
		print_pictures();
	if (lagged > 0)
		printf("  lagged frames   %u (the host rendered too slowly)\n", lagged);
	printf("  contact sheet   %s\n", absolute_text(outputs.sheet_path()).c_str());
	printf("  video           %s (%s, %zu frames)\n",
	       absolute_text(outputs.video_path()).c_str(), outputs.video_encoder(),
	       outputs.frame_count());
	printf("  frame labels    %s\n", absolute_text(outputs.csv_path()).c_str());
	if (o.frames)
		printf("  frames          %s/ (%zu PNG files)\n",
		       absolute_text(outputs.frames_dir()).c_str(), outputs.frame_count());
	fflush(stdout);
}

int preview_runner::run()
{
	int code = start_host();
	if (code == exit_ok)
		code = create_scenes();
	if (code != exit_ok)
		return code;
	if (!create_transition())
		return exit_failed;
	expected_ms = expected_length_ms();

	std::string error;
	uint32_t lagged = 0;
	if (!open_outputs(&error) || !capture(&lagged, &error)) {
		fail_line(error);
		return exit_failed;
	}
	// Scene B at the very first frame: the module has no clip to play.
	if (job.clip_problem.empty() && result.first_frame_scene_b && frame_count < 2)
		report_clip_problem("the module could not use the clip '" + job.clip_path + "'");
	if (!finish_outputs(&error)) {
		fail_line(error);
		return exit_failed;
	}

	long leaks = shutdown_host();
	print_summary(lagged);
	if (leaks != 0)
		fail_line("warning: libobs reports " + std::to_string(leaks) +
			  " leaked allocations");
	return job.clip_problem.empty() ? exit_ok : exit_clip_unusable;
}

// The module named by --module, or the one found by default_paths.
bool find_module(preview_job *job)
{
	const preview_options &o = job->options;
	job->paths = default_paths();
	if (!o.module_dir.empty()) {
		job->paths.module_binary =
		    (fs::path(o.module_dir) / "bin" / "64bit" / module_file).string();
		job->paths.module_data = (fs::path(o.module_dir) / "data").string();
	}
	if (readable_file(job->paths.module_binary))
		return true;
	fail_line("module not found: '" + job->paths.module_binary + "'" +
		  (o.module_dir.empty() ? " (build the quorvel-transition target)"
					: " (--module names the folder holding "
					  "bin/64bit and data)"));
	return false;
}

// The built-in scene pictures, when no scene is given.
bool find_scenes(preview_job *job)
{
	const char *default_names[2] = {"scene-a.png", "scene-b.png"};
	scene_choice *scenes[2] = {&job->options.scene_a, &job->options.scene_b};
	for (int i = 0; i < 2; i++) {
		scene_choice &s = *scenes[i];
		if (!s.is_colour && s.path.empty())
			s.path = (fs::path(job->paths.sample_dir) / default_names[i]).string();
		if (!s.is_colour && !readable_file(s.path)) {
			fail_line(std::string("scene ") + (i == 0 ? "A" : "B") + ": '" + s.path +
				  "' is neither a colour #RRGGBB nor a readable picture file");
			return false;
		}
	}
	return true;
}

void read_clip(preview_job *job)
{
	// FFmpeg's own messages would spoil the one-line errors; the host
	// collects the module's log by itself.
	av_log_set_level(AV_LOG_QUIET);
	const preview_options &o = job->options;
	job->clip_path = o.clip.empty()
			     ? (fs::path(job->paths.sample_dir) / "quorvel-sample.webm").string()
			     : o.clip;
	job->clip = read_clip_info(job->clip_path);
	job->clip_opened = job->clip.opened;
}

} // namespace

int main(int argc, char **argv)
{
	preview_job job;
	std::string error;
	bool usage_error = false;
	if (!parse_preview_options(argc, argv, &job.options, &error, &usage_error)) {
		fail_line(error);
		if (usage_error)
			fprintf(stderr, "%s\n", preview_usage());
		return exit_bad_input;
	}
	const preview_options &o = job.options;
	if (o.help) {
		printf("%s\n\n%s", preview_usage(), preview_help());
		return exit_ok;
	}
	if (!find_module(&job) || !find_scenes(&job))
		return exit_bad_input;
	std::error_code no_file;
	if (!o.matte_file.empty() && !fs::is_regular_file(o.matte_file, no_file)) {
		fail_line("cannot read the matte file '" + o.matte_file + "'");
		return exit_bad_input;
	}
	if (!prepare_output(o.out_dir, o.frames, &error)) {
		fail_line(error);
		return exit_bad_input;
	}
	read_clip(&job);

	preview_runner runner(job);
	if (!job.clip.opened)
		runner.report_clip_problem("cannot open the clip '" + job.clip_path + "' (" +
					   job.clip.error + ")");
	return runner.run();
}
