// quorvel-preview: renders one switch between two scenes with the quorvel
// transition, run by the real module in a headless OBS, and writes it out
// as a contact sheet, a video, frame labels and (on request) every frame.
//
// What each frame shows comes from the module itself: its "quorvel_render"
// signal tells, on the render thread, the clip picture drawn and the scene
// under it, stamped with the video time of the frame being rendered, which
// is the timestamp the captured output frame carries. Finding the module
// and the sample (preview-install), the capture (preview-capture) and the
// printed summary (preview-summary) have files of their own; this one holds
// the run's outline.

#include "headless-host.h"
#include "host-tone.h"

#include "clip-info.h"
#include "preview-capture.h"
#include "preview-install.h"
#include "preview-options.h"
#include "preview-outputs.h"
#include "preview-summary.h"

extern "C" {
#include <libavutil/log.h>
}

#include <obs.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

namespace fs = std::filesystem;

namespace {

enum exit_code {
	exit_ok = 0,
	exit_clip_unusable = 1, // the placeholder was rendered instead
	exit_bad_input = 2,
	exit_failed = 3,
};

constexpr const char *program = "quorvel-preview";
// What OBS shows without a usable clip.
constexpr int64_t placeholder_ms = 3000;

void fail_line(const std::string &text)
{
	fprintf(stderr, "%s: %s\n", program, text.c_str());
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

struct preview_job {
	preview_options options;
	install_paths paths;
	std::string clip_path;
	bool clip_opened = false;
	clip_info clip;
	// Set once the preview knows the clip cannot be used; printed once.
	std::string clip_problem;
};

class preview_runner {
      public:
	explicit preview_runner(preview_job &j) : job(j) {}
	int run();
	// Tells once, in one line, that the clip cannot be used.
	void report_clip_problem(const std::string &problem);

      private:
	int start_host();
	int create_scenes();
	bool create_transition();
	void choose_cut();
	int64_t expected_length_ms() const;
	bool open_outputs(std::string *error);
	bool capture(uint32_t *lagged, std::string *error);
	bool finish_outputs(std::string *error);
	long shutdown_host();
	void print(uint32_t lagged) const;

	preview_job &job;
	std::unique_ptr<quorvel_host::headless_host> host;
	// Declared after host: every reference goes before the host does, as
	// libobs counts what is left.
	OBSSourceAutoRelease scene_a;
	OBSSourceAutoRelease scene_b;
	OBSSourceAutoRelease transition;
	preview_outputs outputs;
	switch_capture capturer;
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

// The transition's settings as the options give them.
obs_data_t *transition_settings(const preview_options &o, const std::string &clip_path)
{
	obs_data_t *settings = obs_data_create();
	obs_data_set_string(settings, "quorvelPath", clip_path.c_str());
	obs_data_set_bool(settings, "hw_decode", o.hw_decode);
	obs_data_set_bool(settings, "preloadClip", o.preload);
	obs_data_set_int(settings, "cutFrame", o.cut_frame_given ? o.cut_frame : 1);
	if (o.cut_ms_given) {
		obs_data_set_string(settings, "cutMode", "time");
		obs_data_set_int(settings, "cutTimeMs", o.cut_ms);
	}
	obs_data_set_bool(settings, "clipSound", o.clip_sound);
	obs_data_set_int(settings, "clipSoundVolume", o.clip_volume);
	obs_data_set_int(settings, "clipSoundMonitoring", o.clip_monitoring);
	obs_data_set_int(settings, "sceneSoundFade", o.scene_fade);
	static const char *const mattes[] = {"off", "beside", "below", "mask", "file"};
	obs_data_set_string(settings, "matteLayout", mattes[o.matte]);
	obs_data_set_string(settings, "mattePath", o.matte_file.c_str());
	obs_data_set_bool(settings, "matteInvert", o.matte_invert);
	return settings;
}

// Without a cut frame or time given, the switch cuts at half of the clip's
// pictures. The module may clamp what it is given.
void preview_runner::choose_cut()
{
	const preview_options &o = job.options;
	if (!o.cut_frame_given && !o.cut_ms_given && frame_count >= 2) {
		OBSDataAutoRelease update = obs_data_create();
		obs_data_set_int(update, "cutFrame", frame_count / 2);
		obs_source_update(transition, update);
	}
	cut_frame = setting_int(transition, "cutFrame");
}

// The transition with the clip, its pictures counted and its cut chosen.
bool preview_runner::create_transition()
{
	OBSDataAutoRelease settings = transition_settings(job.options, job.clip_path);
	transition = obs_source_create_private("quorvel_transition", "quorvel preview", settings);
	if (!transition) {
		fail_line("the module could not create the transition (see --verbose)");
		return false;
	}
	frame_count = setting_int(transition, "numberOfFrames");
	if (job.clip_opened && frame_count < 2)
		report_clip_problem("the clip '" + job.clip_path +
				    "' decodes to fewer than two pictures");
	choose_cut();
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

// Shows the transition on the output and captures one switch.
bool preview_runner::capture(uint32_t *lagged, std::string *error)
{
	capture_setup setup;
	setup.host = host.get();
	setup.transition = transition;
	setup.scene_a = scene_a;
	setup.scene_b = scene_b;
	setup.outputs = &outputs;
	setup.fps = job.options.fps;
	setup.frame_count = frame_count;
	setup.expected_ms = expected_ms;
	return capturer.run(setup, lagged, error);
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

void preview_runner::print(uint32_t lagged) const
{
	summary_facts facts;
	facts.options = &job.options;
	facts.clip = &job.clip;
	facts.clip_path = job.clip_path;
	facts.clip_usable = job.clip_problem.empty();
	facts.frame_count = frame_count;
	facts.cut_frame = cut_frame;
	facts.run = &capturer.result();
	facts.outputs = &outputs;
	facts.lagged = lagged;
	print_summary(facts);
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
	if (job.clip_problem.empty() && capturer.result().first_frame_scene_b && frame_count < 2)
		report_clip_problem("the module could not use the clip '" + job.clip_path + "'");
	if (!finish_outputs(&error)) {
		fail_line(error);
		return exit_failed;
	}

	long leaks = shutdown_host();
	print(lagged);
	if (leaks != 0)
		fail_line("warning: libobs reports " + std::to_string(leaks) +
			  " leaked allocations");
	return job.clip_problem.empty() ? exit_ok : exit_clip_unusable;
}

void read_clip(preview_job *job)
{
	// FFmpeg's own messages would spoil the one-line errors; the host
	// collects the module's log by itself.
	av_log_set_level(AV_LOG_QUIET);
	job->clip_path = find_clip(job->paths, job->options);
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
	if (!find_module(o, &job.paths, &error) || !find_scenes(job.paths, &job.options, &error)) {
		fail_line(error);
		return exit_bad_input;
	}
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
