/*
 * Runs a libobs session for tests by passing calls on to the log, graphics and capture parts held
 * in impl, or straight to libobs. start brings up the log before the graphics, so lines from
 * libobs's own start-up are collected, and registers the source types once libobs runs. shutdown
 * stops the parts in the opposite order and does so once; the destructor calls it when nobody has.
 * Methods use d unchecked, since start is the one way to get a host and fills it first.
 */
#include "headless-host.h"
#include "host-error.h"
#include "host-sources.h"

#include <cfloat>
#include <obs.hpp>
#include <util/bmem.h>

namespace quorvel_host {

namespace {

const char *module_error_text(int code)
{
	switch (code) {
	case MODULE_FILE_NOT_FOUND:
		return "file not found or not loadable";
	case MODULE_MISSING_EXPORTS:
		return "missing module exports (obs_module_load / obs_module_set_pointer)";
	case MODULE_INCOMPATIBLE_VER:
		return "built for an incompatible libobs version";
	case MODULE_HARDCODED_SKIP:
		return "skipped by libobs";
	default:
		return "generic module error";
	}
}

} // namespace

struct headless_host::impl {
	host_options options;
	bool finished = false;
	host_log log;
	host_graphics graphics;
	frame_capture capture;
};

std::unique_ptr<headless_host> headless_host::start(const host_options &options, std::string *error)
{
	// Checked before anything is built, so a refusal leaves the log handlers and a libobs already
	// running as they are.
	if (!host_graphics::supports(options, error))
		return nullptr;
	std::unique_ptr<headless_host> host(new headless_host());
	host->d = std::make_unique<impl>();
	impl &d = *host->d;
	d.options = options;
	d.log.start(options.echo_log);
	if (!d.graphics.start(options, error)) {
		// Undoes what was done, the log handlers included.
		host->shutdown();
		return nullptr;
	}
	register_host_sources();
	return host;
}

// After a failed start finished is already set, so the work is not done twice.
headless_host::~headless_host()
{
	if (d && !d->finished)
		shutdown();
}

obs_module_t *headless_host::load_module(const std::string &binary_path,
					 const std::string &data_path, std::string *error)
{
	obs_module_t *module = nullptr;
	int code = obs_open_module(&module, binary_path.c_str(), data_path.c_str());
	if (code != MODULE_SUCCESS) {
		set_error(error, "cannot open module " + binary_path + ": " +
				     module_error_text(code) + " (code " + std::to_string(code) +
				     ")");
		return nullptr;
	}
	if (!obs_init_module(module)) {
		set_error(error, "module " + binary_path +
				     " failed to load (obs_module_load "
				     "returned false)");
		return nullptr;
	}
	return module;
}

obs_source_t *headless_host::create_color_source(const char *name, uint32_t argb)
{
	OBSDataAutoRelease settings = obs_data_create();
	// The colour widens to a 64-bit integer and stays positive: 0xFF0000FF is stored as
	// 4278190335.
	obs_data_set_int(settings, "color", argb);
	return obs_source_create(color_source_id, name, settings, nullptr);
}

obs_source_t *headless_host::create_image_source(const char *name, const char *path)
{
	OBSDataAutoRelease settings = obs_data_create();
	obs_data_set_string(settings, "path", path);
	OBSSourceAutoRelease source = obs_source_create(image_source_id, name, settings, nullptr);
	// A source may exist though its picture failed to load, so both are asked; on failure the
	// auto-release reference drops the source.
	if (!source || !host_image_loaded(source))
		return nullptr;
	// The caller's reference; the one held here goes on return.
	return obs_source_get_ref(source);
}

void headless_host::set_output(obs_source_t *source)
{
	obs_set_output_source(0, source);
}

void headless_host::start_capture()
{
	// The graphics start checked that libobs kept this size, so frames come unscaled.
	d->capture.start(d->options.width, d->options.height);
}

void headless_host::stop_capture()
{
	d->capture.stop();
}

bool headless_host::wait_frames(size_t count, std::chrono::milliseconds timeout)
{
	return d->capture.wait_frames(count, timeout);
}

std::vector<captured_frame> headless_host::take_frames()
{
	return d->capture.take_frames();
}

bool headless_host::next_frame(captured_frame *frame, std::chrono::milliseconds timeout)
{
	return d->capture.next_frame(frame, timeout);
}

void headless_host::set_transition_source(obs_source_t *transition, obs_source_t *source)
{
	obs_transition_set(transition, source);
}

bool headless_host::start_transition(obs_source_t *transition, obs_source_t *to, bool manual,
				     uint32_t duration_ms)
{
	if (!manual)
		return obs_transition_start(transition, OBS_TRANSITION_MODE_AUTO, duration_ms, to);
	if (!obs_transition_start(transition, OBS_TRANSITION_MODE_MANUAL, duration_ms, to))
		return false;
	// Held at its start, which t = 0 is not: there the switch has not begun.
	set_manual_time(transition, 0.0f);
	return true;
}

// The test is written as not greater than zero so that NaN is caught too: -0.5, 0 and NaN all
// become FLT_MIN, while 0.25 passes unchanged.
void headless_host::set_manual_time(obs_source_t *transition, float t)
{
	// At 0 exactly the switch has not begun (OBS 32 cancels it); the
	// smallest positive time is its start on every OBS.
	if (!(t > 0.0f))
		t = FLT_MIN;
	obs_transition_set_manual_time(transition, t);
}

std::vector<log_line> headless_host::logs() const
{
	return d->log.lines();
}

void headless_host::clear_logs()
{
	d->log.clear();
}

size_t headless_host::count_logs(const std::string &needle) const
{
	return d->log.count(needle);
}

uint32_t headless_host::lagged_frames() const
{
	return obs_get_lagged_frames();
}

uint32_t headless_host::skipped_frames() const
{
	video_t *video = obs_get_video();
	return video ? video_output_get_skipped_frames(video) : 0;
}

long headless_host::shutdown()
{
	if (d->finished)
		return bnum_allocs();
	d->finished = true;
	// The capture callbacks point into this object, so they go before libobs does; the log stops
	// last to collect what libobs prints while closing.
	d->capture.stop();
	d->graphics.stop();
	d->log.stop();
	// Counts allocations still live, so it is read after obs_shutdown has freed libobs's own.
	return bnum_allocs();
}

} // namespace quorvel_host
