#pragma once

// The host's graphics start: libobs on an X display (Xvfb) with its OpenGL
// backend, a BGRA output and stereo sound, no window.

#include <cstdint>
#include <string>

struct _XDisplay;

namespace quorvel_host {

struct host_options {
	// Base and output size. libobs rounds an output width down to a multiple
	// of 4 and a height to a multiple of 2 (and scales to it), so start
	// refuses other sizes.
	uint32_t width = 320;
	uint32_t height = 180;
	uint32_t fps_num = 30;
	uint32_t fps_den = 1;
	// Echo captured log lines to stderr as they arrive.
	bool echo_log = false;
};

class host_graphics {
      public:
	// Whether libobs can start with these options now: a size it keeps as
	// it is, a frame rate, and no libobs running in this process.
	static bool supports(const host_options &options, std::string *error);

	// Opens $DISPLAY, obs_startup, finds libobs's data files, then
	// obs_reset_video and obs_reset_audio. False and error when a step
	// fails; stop undoes what was done.
	bool start(const host_options &options, std::string *error);
	// Clears the output source, obs_shutdown and closes the display.
	void stop();

      private:
	bool start_obs(std::string *error);

	_XDisplay *display = nullptr;
	bool obs_started = false;
};

} // namespace quorvel_host
