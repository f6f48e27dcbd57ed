#include "headless-host.h"
#include "host-sources.h"

#include <obs-nix-platform.h>
#include <obs.hpp>
#include <util/base.h>
#include <util/bmem.h>

#include <X11/Xlib.h>
#include <dlfcn.h>
#include <link.h>

extern "C" {
#include <libavutil/log.h>
}

#include <algorithm>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string_view>
#include <thread>

namespace quorvel_host {

const uint8_t *captured_frame::pixel(double x, double y) const
{
	if (width == 0 || height == 0 || bgra.size() < size_t(width) * height * 4)
		return nullptr;
	auto coord = [](double v, uint32_t size) {
		double c = std::clamp(v, 0.0, 1.0) * size;
		return std::min(uint32_t(c), size - 1);
	};
	size_t px = coord(x, width);
	size_t py = coord(y, height);
	return bgra.data() + (py * width + px) * 4;
}

namespace {

// The log sink is process-wide: libobs and FFmpeg take one handler each, and
// FFmpeg's callback has no user pointer. One mutex guards the sink pointer and
// the lines, so a line from a late thread cannot race a shutdown.
struct log_sink {
	std::vector<log_line> lines;
	bool echo = false;
};

std::mutex log_mutex;
log_sink *active_sink = nullptr; // log_mutex

const char *level_name(int level)
{
	switch (level) {
	case LOG_ERROR:
		return "error";
	case LOG_WARNING:
		return "warning";
	case LOG_INFO:
		return "info";
	default:
		return "debug";
	}
}

void add_line(int level, std::string text)
{
	std::lock_guard lock(log_mutex);
	if (!active_sink)
		return;
	if (active_sink->echo)
		fprintf(stderr, "[%s] %s\n", level_name(level), text.c_str());
	active_sink->lines.push_back({level, std::move(text)});
}

std::string format_va(const char *format, va_list args)
{
	char small[512];
	va_list copy;
	va_copy(copy, args);
	int n = vsnprintf(small, sizeof(small), format, copy);
	va_end(copy);
	if (n < 0)
		return format;
	if (size_t(n) < sizeof(small))
		return std::string(small, size_t(n));
	std::string text(size_t(n) + 1, '\0');
	vsnprintf(text.data(), text.size(), format, args);
	text.resize(size_t(n));
	return text;
}

void obs_log_handler(int level, const char *format, va_list args, void *)
{
	add_line(level, format_va(format, args));
}

int map_av_level(int level)
{
	if (level <= AV_LOG_ERROR)
		return LOG_ERROR;
	if (level <= AV_LOG_WARNING)
		return LOG_WARNING;
	if (level <= AV_LOG_INFO)
		return LOG_INFO;
	return LOG_DEBUG;
}

// FFmpeg may print one line in several calls; the pieces of a line are
// joined per thread and the line is kept when its newline arrives.
struct av_pending_line {
	std::string text;
	int level = 0;
	int print_prefix = 1;
};

void av_log_handler(void *context, int level, const char *format, va_list args)
{
	int plain = level >= 0 ? (level & 0xff) : level;
	if (plain > std::max(av_log_get_level(), AV_LOG_INFO))
		return;

	thread_local av_pending_line pending;
	int prefix_before = pending.print_prefix;
	char small[512];
	va_list copy;
	va_copy(copy, args);
	int n = av_log_format_line2(context, level, format, copy, small, sizeof(small),
				    &pending.print_prefix);
	va_end(copy);
	if (n < 0)
		return;
	if (pending.text.empty())
		pending.level = plain;
	if (size_t(n) < sizeof(small)) {
		pending.text.append(small, size_t(n));
	} else {
		// The first call advanced the prefix state; format again from
		// the state it started with.
		std::string big(size_t(n) + 1, '\0');
		av_log_format_line2(context, level, format, args, big.data(), int(big.size()),
				    &prefix_before);
		big.resize(size_t(n));
		pending.text += big;
	}
	if (!pending.text.empty() && pending.text.back() == '\n') {
		pending.text.pop_back();
		add_line(map_av_level(pending.level), std::move(pending.text));
		pending.text.clear();
	}
}

const char *video_error_text(int code)
{
	switch (code) {
	case OBS_VIDEO_NOT_SUPPORTED:
		return "the graphics adapter lacks a needed capability";
	case OBS_VIDEO_INVALID_PARAM:
		return "invalid video parameters";
	case OBS_VIDEO_CURRENTLY_ACTIVE:
		return "video is currently active";
	case OBS_VIDEO_MODULE_NOT_FOUND:
		return "graphics module libobs-opengl not found";
	default:
		return "graphics initialisation failed (see the log)";
	}
}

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

void set_error(std::string *error, std::string text)
{
	if (error)
		*error = std::move(text);
}

// Where Debian and source installs keep libobs's own effects, tried only
// when libobs does not find them by itself.
const char *const libobs_data_dirs[] = {
    "/usr/share/obs/libobs/",
    "/usr/local/share/obs/libobs/",
};

bool is_driver_library(std::string_view path)
{
	if (path.find("/dri/") != std::string_view::npos)
		return true;
	std::string_view base = path.substr(path.rfind('/') + 1);
	for (std::string_view prefix :
	     {"libEGL", "libGL", "libglapi", "libgallium", "libLLVM", "libgbm", "libdrm"}) {
		if (base.starts_with(prefix))
			return true;
	}
	return false;
}

int collect_driver_library(struct dl_phdr_info *info, size_t, void *param)
{
	if (info->dlpi_name && is_driver_library(info->dlpi_name))
		static_cast<std::vector<std::string> *>(param)->push_back(info->dlpi_name);
	return 0;
}

// The GL driver stack keeps per-process state that it never frees, and
// shutting down the graphics unloads it; LeakSanitizer then sees that state
// as leaked from an unnamed module and cannot tell it from our own leaks.
// Keeping the driver loaded for the life of the process (as any desktop
// OBS does) leaves that state reachable, and a restarted host reuses it.
void pin_driver_libraries()
{
	std::vector<std::string> names;
	dl_iterate_phdr(collect_driver_library, &names);
	for (const std::string &name : names) {
		// The reference is kept on purpose; NODELETE makes it permanent.
		if (!dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE))
			blog(LOG_DEBUG, "host: cannot pin %s", name.c_str());
	}
}

// Connecting to Xvfb right after another client left fails now and then
// (EAGAIN or a reset connection); a retry a moment later succeeds.
Display *open_display()
{
	for (int attempt = 0;; attempt++) {
		if (Display *display = XOpenDisplay(nullptr))
			return display;
		if (attempt == 20)
			return nullptr;
		std::this_thread::sleep_for(std::chrono::milliseconds(10 + 5 * attempt));
	}
}

} // namespace

struct headless_host::impl {
	host_options options;
	Display *display = nullptr;
	bool obs_started = false;
	bool finished = false;

	log_handler_t previous_log_handler = nullptr;
	void *previous_log_param = nullptr;
	log_sink sink; // log_mutex while active_sink points to it

	// Capture. The raw video callback runs on libobs's video output thread,
	// the tick callback on its graphics thread.
	bool capturing = false; // starting thread only
	std::mutex frame_mutex;
	std::condition_variable frame_arrived;
	std::deque<captured_frame> frames; // frame_mutex
	uint64_t captured_count = 0;       // frame_mutex
	// Set by next_frame; the first graphics tick after it notes the video
	// time of its iteration. libobs runs tick callbacks before it ticks and
	// renders the sources, so that iteration and every later one see all
	// changes made before next_frame, and their frames (repeats of a lagged
	// one included) carry that time or a later one, while frames that were
	// in flight carry earlier times.
	bool barrier_wanted = false; // frame_mutex
	bool barrier_known = false;  // frame_mutex
	uint64_t barrier_time = 0;   // frame_mutex

	// Start-up steps; shutdown undoes what they did.
	void collect_logs();
	bool start_obs(std::string *error);

	static void raw_video(void *param, struct video_data *frame);
	static void tick(void *param, float seconds);
};

void headless_host::impl::raw_video(void *param, struct video_data *data)
{
	auto *d = static_cast<impl *>(param);
	captured_frame frame;
	frame.timestamp = data->timestamp;
	frame.width = d->options.width;
	frame.height = d->options.height;
	size_t row = size_t(frame.width) * 4;
	frame.bgra.resize(row * frame.height);
	for (uint32_t y = 0; y < frame.height; y++)
		memcpy(frame.bgra.data() + row * y, data->data[0] + size_t(data->linesize[0]) * y,
		       row);

	std::lock_guard lock(d->frame_mutex);
	frame.index = d->captured_count++;
	d->frames.push_back(std::move(frame));
	d->frame_arrived.notify_all();
}

void headless_host::impl::tick(void *param, float)
{
	auto *d = static_cast<impl *>(param);
	uint64_t now = obs_get_video_frame_time();
	std::lock_guard lock(d->frame_mutex);
	if (d->barrier_wanted && !d->barrier_known) {
		d->barrier_known = true;
		d->barrier_time = now;
	}
}

namespace {

// libobs rounds the output size down to these multiples (and crashes when
// that makes it 0), which would scale every frame.
bool check_options(const host_options &options, std::string *error)
{
	if (obs_initialized()) {
		set_error(error, "libobs is already running in this process");
		return false;
	}
	if (options.width == 0 || options.width % 4 != 0 || options.height == 0 ||
	    options.height % 2 != 0) {
		set_error(error, "output size " + std::to_string(options.width) + "x" +
				     std::to_string(options.height) +
				     " not supported: the width must be a multiple of 4 and the "
				     "height a multiple of 2");
		return false;
	}
	if (options.fps_num == 0 || options.fps_den == 0) {
		set_error(error, "the frame rate must be non-zero");
		return false;
	}
	return true;
}

// libobs's own effects, where libobs finds them or where Debian and
// source installs keep them.
bool find_libobs_data(std::string *error)
{
	char *effect = obs_find_data_file("default.effect");
	for (const char *dir : libobs_data_dirs) {
		if (effect)
			break;
		obs_add_data_path(dir);
		effect = obs_find_data_file("default.effect");
	}
	if (!effect) {
		set_error(error, "libobs data files (default.effect) not found");
		return false;
	}
	bfree(effect);
	return true;
}

bool reset_video(const host_options &options, std::string *error)
{
	struct obs_video_info ovi = {};
	ovi.graphics_module = "libobs-opengl";
	ovi.fps_num = options.fps_num;
	ovi.fps_den = options.fps_den;
	ovi.base_width = options.width;
	ovi.base_height = options.height;
	ovi.output_width = options.width;
	ovi.output_height = options.height;
	// llvmpipe reads an RGBA output back as zeros; BGRA works.
	ovi.output_format = VIDEO_FORMAT_BGRA;
	ovi.adapter = 0;
	ovi.gpu_conversion = false; // only YUV outputs convert on the GPU
	ovi.colorspace = VIDEO_CS_SRGB;
	ovi.range = VIDEO_RANGE_FULL;
	ovi.scale_type = OBS_SCALE_BICUBIC;
	int video = obs_reset_video(&ovi);
	if (video != OBS_VIDEO_SUCCESS) {
		set_error(error, std::string("obs_reset_video failed: ") + video_error_text(video));
		return false;
	}
	pin_driver_libraries();
	struct obs_video_info actual = {};
	if (!obs_get_video_info(&actual) || actual.output_width != options.width ||
	    actual.output_height != options.height) {
		set_error(error, "libobs changed the output size to " +
				     std::to_string(actual.output_width) + "x" +
				     std::to_string(actual.output_height));
		return false;
	}
	return true;
}

bool reset_audio(std::string *error)
{
	struct obs_audio_info oai = {};
	oai.samples_per_sec = 48000;
	oai.speakers = SPEAKERS_STEREO;
	if (!obs_reset_audio(&oai)) {
		set_error(error, "obs_reset_audio failed");
		return false;
	}
	return true;
}

} // namespace

void headless_host::impl::collect_logs()
{
	{
		std::lock_guard lock(log_mutex);
		active_sink = &sink;
	}
	base_get_log_handler(&previous_log_handler, &previous_log_param);
	base_set_log_handler(obs_log_handler, nullptr);
	av_log_set_callback(av_log_handler);
}

bool headless_host::impl::start_obs(std::string *error)
{
	// The graphics thread and the caller's thread share the display.
	XInitThreads();
	display = open_display();
	if (!display) {
		const char *name = getenv("DISPLAY");
		set_error(error, std::string("cannot open X display '") + (name ? name : "") +
				     "' (run under scripts/with-display)");
		return false;
	}
	obs_set_nix_platform(OBS_NIX_PLATFORM_X11_EGL);
	obs_set_nix_platform_display(display);
	if (!obs_startup("en-US", nullptr, nullptr)) {
		set_error(error, "obs_startup failed");
		return false;
	}
	obs_started = true;
	return find_libobs_data(error);
}

std::unique_ptr<headless_host> headless_host::start(const host_options &options, std::string *error)
{
	if (!check_options(options, error))
		return nullptr;
	std::unique_ptr<headless_host> host(new headless_host());
	host->d = std::make_unique<impl>();
	impl &d = *host->d;
	d.options = options;
	d.sink.echo = options.echo_log;
	d.collect_logs();
	if (!d.start_obs(error) || !reset_video(options, error) || !reset_audio(error)) {
		// Undoes what was done, the log handlers included.
		host->shutdown();
		return nullptr;
	}
	register_host_sources();
	return host;
}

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
	obs_data_set_int(settings, "color", argb);
	return obs_source_create(color_source_id, name, settings, nullptr);
}

obs_source_t *headless_host::create_image_source(const char *name, const char *path)
{
	OBSDataAutoRelease settings = obs_data_create();
	obs_data_set_string(settings, "path", path);
	OBSSourceAutoRelease source = obs_source_create(image_source_id, name, settings, nullptr);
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
	if (d->capturing)
		return;
	{
		std::lock_guard lock(d->frame_mutex);
		d->frames.clear();
		d->captured_count = 0;
		d->barrier_wanted = false;
		d->barrier_known = false;
	}
	struct video_scale_info conversion = {};
	conversion.format = VIDEO_FORMAT_BGRA;
	conversion.width = d->options.width;
	conversion.height = d->options.height;
	conversion.range = VIDEO_RANGE_FULL;
	conversion.colorspace = VIDEO_CS_SRGB;
	obs_add_tick_callback(impl::tick, d.get());
	obs_add_raw_video_callback(&conversion, impl::raw_video, d.get());
	d->capturing = true;
}

void headless_host::stop_capture()
{
	if (!d->capturing)
		return;
	// Both removals wait for a running callback to return.
	obs_remove_raw_video_callback(impl::raw_video, d.get());
	obs_remove_tick_callback(impl::tick, d.get());
	d->capturing = false;
}

bool headless_host::wait_frames(size_t count, std::chrono::milliseconds timeout)
{
	std::unique_lock lock(d->frame_mutex);
	return d->frame_arrived.wait_for(lock, timeout, [&] { return d->frames.size() >= count; });
}

std::vector<captured_frame> headless_host::take_frames()
{
	std::lock_guard lock(d->frame_mutex);
	std::vector<captured_frame> taken(std::make_move_iterator(d->frames.begin()),
					  std::make_move_iterator(d->frames.end()));
	d->frames.clear();
	return taken;
}

bool headless_host::next_frame(captured_frame *frame, std::chrono::milliseconds timeout)
{
	if (!d->capturing)
		return false;
	std::unique_lock lock(d->frame_mutex);
	d->frames.clear();
	d->barrier_wanted = true;
	d->barrier_known = false;

	// A frame that arrives before the tick has seen the request is older.
	auto fresh = [&](const captured_frame &f) {
		return d->barrier_known && f.timestamp >= d->barrier_time;
	};
	bool found = false;
	auto deadline = std::chrono::steady_clock::now() + timeout;
	while (!found) {
		while (!d->frames.empty()) {
			captured_frame f = std::move(d->frames.front());
			d->frames.pop_front();
			if (fresh(f)) {
				*frame = std::move(f);
				found = true;
				break;
			}
		}
		if (found)
			break;
		if (d->frame_arrived.wait_until(lock, deadline) == std::cv_status::timeout &&
		    d->frames.empty())
			break;
	}
	d->barrier_wanted = false;
	return found;
}

void headless_host::set_transition_source(obs_source_t *transition, obs_source_t *source)
{
	obs_transition_set(transition, source);
}

bool headless_host::start_transition(obs_source_t *transition, obs_source_t *to, bool manual,
				     uint32_t duration_ms)
{
	return obs_transition_start(transition,
				    manual ? OBS_TRANSITION_MODE_MANUAL : OBS_TRANSITION_MODE_AUTO,
				    duration_ms, to);
}

void headless_host::set_manual_time(obs_source_t *transition, float t)
{
	obs_transition_set_manual_time(transition, t);
}

std::vector<log_line> headless_host::logs() const
{
	std::lock_guard lock(log_mutex);
	return d->sink.lines;
}

void headless_host::clear_logs()
{
	std::lock_guard lock(log_mutex);
	d->sink.lines.clear();
}

size_t headless_host::count_logs(const std::string &needle) const
{
	std::lock_guard lock(log_mutex);
	return size_t(
	    std::count_if(d->sink.lines.begin(), d->sink.lines.end(), [&](const log_line &line) {
		    return line.text.find(needle) != std::string::npos;
	    }));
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
	if (d->obs_started) {
		stop_capture();
		obs_set_output_source(0, nullptr);
		obs_shutdown();
		d->obs_started = false;
	}
	if (d->display) {
		XCloseDisplay(d->display);
		d->display = nullptr;
	}

	av_log_set_callback(av_log_default_callback);
	base_set_log_handler(d->previous_log_handler, d->previous_log_param);
	{
		std::lock_guard lock(log_mutex);
		active_sink = nullptr;
	}
	return bnum_allocs();
}

namespace {

struct ready_watch {
	std::mutex mutex;
	std::condition_variable cond;
	bool fired = false; // guarded by mutex

	static void on_ready(void *data, calldata_t *)
	{
		auto *w = static_cast<ready_watch *>(data);
		std::lock_guard lock(w->mutex);
		w->fired = true;
		w->cond.notify_all();
	}
};

} // namespace

bool transition_ready(obs_source_t *transition)
{
	calldata_t cd = {};
	proc_handler_call(obs_source_get_proc_handler(transition), "quorvel_is_ready", &cd);
	bool ready = calldata_bool(&cd, "ready");
	calldata_free(&cd);
	return ready;
}

bool wait_until_ready(obs_source_t *transition, std::chrono::milliseconds limit)
{
	ready_watch w;
	signal_handler_t *signals = obs_source_get_signal_handler(transition);
	signal_handler_connect(signals, "quorvel_ready", ready_watch::on_ready, &w);
	auto deadline = std::chrono::steady_clock::now() + limit;
	bool ready = false;
	for (;;) {
		{
			std::lock_guard lock(w.mutex);
			w.fired = false;
		}
		if ((ready = transition_ready(transition)))
			break;
		std::unique_lock lock(w.mutex);
		if (!w.cond.wait_until(lock, deadline, [&w] { return w.fired; }))
			break;
	}
	signal_handler_disconnect(signals, "quorvel_ready", ready_watch::on_ready, &w);
	return ready;
}

} // namespace quorvel_host
