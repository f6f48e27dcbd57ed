#pragma once

// A headless OBS host for tests and tools: the real libobs with its OpenGL
// backend on an X display (Xvfb), no window. It loads a module from a path,
// offers small scene sources of its own, captures the composed output
// frames, can drive a transition's progress by hand, and reports libobs's
// count of leaked allocations at shutdown.
//
// One host at a time (libobs is a process-wide singleton), but libobs
// restarts cleanly: a process may run hosts one after another, e.g. one per
// test. Every call is made from the thread that started the host unless
// stated otherwise.
//
// The host object ties its parts, each in a file pair of its own:
// host-graphics (libobs's start and shutdown), host-log (the log sink),
// host-capture (output frames), host-ready (a transition's ready watch),
// host-sources and host-tone (the host's own sources).

#include "host-capture.h"
#include "host-graphics.h"
#include "host-log.h"
#include "host-ready.h"

#include <obs.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quorvel_host {

class headless_host {
      public:
	// Starts libobs (obs_startup, obs_reset_video with libobs-opengl and a
	// BGRA output, obs_reset_audio) on $DISPLAY. Returns null and sets error
	// when any step fails, when the size is not supported, or when a host
	// is already running. Connecting to the display is retried for about a
	// second (Xvfb refuses a connection now and then). The GL driver
	// libraries stay loaded after shutdown, so that LeakSanitizer does not
	// report the driver's own state as leaks from an unloaded module.
	static std::unique_ptr<headless_host> start(const host_options &options,
						    std::string *error);

	// Shuts down if shutdown() was not called.
	~headless_host();

	headless_host(const headless_host &) = delete;
	headless_host &operator=(const headless_host &) = delete;

	// Opens and initialises a module (obs_open_module, obs_init_module).
	// Null and error (with the path and the reason) on failure. libobs keeps
	// a module, loaded or not, until shutdown.
	obs_module_t *load_module(const std::string &binary_path, const std::string &data_path,
				  std::string *error);

	// Source types the host registers itself (ids below). Both return new
	// references that the caller releases with obs_source_release.
	// A solid colour, 0xAARRGGBB.
	obs_source_t *create_color_source(const char *name, uint32_t argb);
	// A picture file drawn to fill the output; null when the file does not load.
	obs_source_t *create_image_source(const char *name, const char *path);

	// Makes source the output of channel 0 (null clears it).
	void set_output(obs_source_t *source);

	// Output capture (obs_add_raw_video_callback). Frames are kept until
	// taken, every one: take them regularly. When rendering lags, libobs
	// sends the lagged frame again for each frame time it missed, with
	// later timestamps; those repeats are captured too. start_capture
	// empties the queue and numbers from 0; after stop_capture returns no
	// frame arrives.
	void start_capture();
	void stop_capture();
	// Waits until at least count frames arrived since the last take, or the timeout.
	bool wait_frames(size_t count, std::chrono::milliseconds timeout);
	std::vector<captured_frame> take_frames();
	// Returns the first frame whose sources were all ticked and rendered
	// after this call, so it shows every change made before it (output
	// source, transition start, manual time). Queued frames and those in
	// flight when it is called (one here at 30 fps, more when rendering
	// lags) are discarded; later ones stay queued. It notes the
	// video time of the first graphics iteration that begins after the
	// call (a tick callback) and waits for a frame of that time or later.
	// False on timeout or when capture is off.
	bool next_frame(captured_frame *frame, std::chrono::milliseconds timeout);

	// Transition helpers. start_transition begins a switch from the
	// transition's current source to `to`; manual mode lets set_manual_time
	// drive the progress t in 0..1.
	//
	// What libobs needs for a switch to render at all: the transition must
	// be shown (set_output(transition)); libobs ticks and renders only
	// active sources. A transition type must have audio_render or
	// registration fails.
	// Manual mode: a switch starts held at its start and stays there until
	// set_manual_time; each value applies from the next graphics iteration
	// (no easing: libobs's torque is 0 unless set), so next_frame after
	// set_manual_time shows it; t may go back. t = 0 (or less) holds the
	// switch at its start: the smallest positive time stands for it. At t =
	// 0 exactly a switch has not begun: OBS 32 cancels a manual switch whose
	// time is set to 0 (B is dropped and A stays), OBS 29 and 30 hold it
	// there, and the transition shows the old scene alone. libobs takes a
	// manual time up when it ticks the transition, so the rare switch
	// started between that tick and the render still draws its first frame
	// at 0. t = 1 ends the switch: the destination becomes the
	// transition's source A (source B is then empty) and the transition's
	// transition_stop runs. Note that
	// obs_transition_get_active_source returns the destination as soon as
	// a switch starts; ask obs_transition_get_source for A and B instead
	// to know whether it is done.
	// Auto mode: the switch ends by itself after duration_ms (a transition
	// that called obs_transition_enable_fixed uses its own duration).
	void set_transition_source(obs_source_t *transition, obs_source_t *source);
	bool start_transition(obs_source_t *transition, obs_source_t *to, bool manual,
			      uint32_t duration_ms);
	void set_manual_time(obs_source_t *transition, float t);

	// Log lines from blog (every level) and av_log since start or the last
	// clear; may be called from any thread. FFmpeg levels map to ERROR
	// (<= AV_LOG_ERROR), WARNING, INFO and DEBUG (the rest); a line is kept
	// when FFmpeg's level, or at least AV_LOG_INFO, lets it through. A line
	// that FFmpeg prints in pieces is kept once, whole, without its
	// newline; lines of an FFmpeg context carry its "[name @ 0x...] " prefix.
	std::vector<log_line> logs() const;
	void clear_logs();
	// Number of captured log lines whose text contains needle.
	size_t count_logs(const std::string &needle) const;

	// Output frames the host reports as lagged (render too slow) and skipped.
	uint32_t lagged_frames() const;
	uint32_t skipped_frames() const;

	// obs_shutdown; returns libobs's count of leaked allocations (bnum_allocs()).
	// Any source or module reference still held by the caller counts as a leak.
	// The log handlers in place before start come back (FFmpeg's default
	// callback, as FFmpeg cannot tell which one was set); logs() still
	// returns what was collected.
	long shutdown();

      private:
	headless_host() = default;
	struct impl;
	std::unique_ptr<impl> d;
};

// Type ids of the host's own sources.
inline constexpr const char *color_source_id = "quorvel_host_color";
inline constexpr const char *image_source_id = "quorvel_host_image";

} // namespace quorvel_host
