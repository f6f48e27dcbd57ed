#include "host-graphics.h"
#include "host-error.h"
#include "host-tone.h"

#include <obs-nix-platform.h>
#include <obs.h>
#include <util/bmem.h>

#include <X11/Xlib.h>
#include <dlfcn.h>
#include <link.h>

#include <chrono>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <vector>

namespace quorvel_host {

namespace {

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

#if LIBOBS_API_MAJOR_VER < 31
// Where Debian and source installs keep libobs's own effects, tried only
// when libobs does not find them by itself.
const char *const libobs_data_dirs[] = {
    "/usr/share/obs/libobs/",
    "/usr/local/share/obs/libobs/",
};
#endif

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

// libobs's own effects, where libobs finds them or where Debian and
// source installs keep them. From OBS 31 libobs finds its data by its own
// install location and no longer takes extra search paths (the call that
// added one is deprecated), so only older ones are given the fallbacks.
bool find_libobs_data(std::string *error)
{
	char *effect = obs_find_data_file("default.effect");
#if LIBOBS_API_MAJOR_VER < 31
	for (const char *dir : libobs_data_dirs) {
		if (effect)
			break;
		obs_add_data_path(dir);
		effect = obs_find_data_file("default.effect");
	}
#endif
	if (!effect) {
		set_error(error, "libobs data files (default.effect) not found");
		return false;
	}
	bfree(effect);
	return true;
}

struct obs_video_info video_info(const host_options &options)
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
	return ovi;
}

bool reset_video(const host_options &options, std::string *error)
{
	struct obs_video_info ovi = video_info(options);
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
	oai.samples_per_sec = host_sample_rate;
	oai.speakers = SPEAKERS_STEREO;
	if (!obs_reset_audio(&oai)) {
		set_error(error, "obs_reset_audio failed");
		return false;
	}
	return true;
}

} // namespace

// libobs rounds the output size down to these multiples (and crashes when
// that makes it 0), which would scale every frame.
bool host_graphics::supports(const host_options &options, std::string *error)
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

bool host_graphics::start_obs(std::string *error)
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

bool host_graphics::start(const host_options &options, std::string *error)
{
	return start_obs(error) && reset_video(options, error) && reset_audio(error);
}

void host_graphics::stop()
{
	if (obs_started) {
		obs_set_output_source(0, nullptr);
		obs_shutdown();
		obs_started = false;
	}
	if (display) {
		XCloseDisplay(display);
		display = nullptr;
	}
}

} // namespace quorvel_host
