#pragma once

// A headless OBS host for tests and tools: the real libobs with its OpenGL
// backend on an X display (Xvfb), no window. It loads a module from a path,
// offers small scene sources of its own, captures the composed output
// frames, can drive a transition's progress by hand, and reports libobs's
// count of leaked allocations at shutdown.
//
// One host per process (libobs is a process-wide singleton). Every call is
// made from the thread that started the host unless stated otherwise.

#include <obs.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quorvel_host {

struct host_options {
	uint32_t width = 320;
	uint32_t height = 180;
	uint32_t fps_num = 30;
	uint32_t fps_den = 1;
	// Echo captured log lines to stderr as they arrive.
	bool echo_log = false;
};

// One composed output frame, BGRA, rows tightly packed (width * 4 bytes).
struct captured_frame {
	uint64_t timestamp = 0; // host video timestamp, nanoseconds
	uint64_t index = 0;     // running count of captured frames since start_capture
	uint32_t width = 0;
	uint32_t height = 0;
	std::vector<uint8_t> bgra;

	// Pixel at normalised coordinates (0..1), as {b, g, r, a}.
	const uint8_t *pixel(double x, double y) const;
};

struct log_line {
	int level = 0; // LOG_ERROR, LOG_WARNING, LOG_INFO, LOG_DEBUG; engine lines are mapped too
	std::string text;
};

class headless_host {
      public:
	// Starts libobs (obs_startup, obs_reset_video with libobs-opengl and a
	// BGRA output, obs_reset_audio) on $DISPLAY. Returns null and sets error
	// when any step fails.
	static std::unique_ptr<headless_host> start(const host_options &options,
						    std::string *error);

	// Shuts down if shutdown() was not called.
	~headless_host();

	headless_host(const headless_host &) = delete;
	headless_host &operator=(const headless_host &) = delete;

	// Opens and initialises a module (obs_open_module, obs_init_module).
	// Null and error on failure.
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

	// Output capture (obs_add_raw_video_callback). Frames are kept until taken.
	void start_capture();
	void stop_capture();
	// Waits until at least count frames arrived since the last take, or the timeout.
	bool wait_frames(size_t count, std::chrono::milliseconds timeout);
	std::vector<captured_frame> take_frames();
	// Waits for the next frame that is rendered completely after this call
	// (discards what is queued, then waits for two more frames and returns the last).
	bool next_frame(captured_frame *frame, std::chrono::milliseconds timeout);

	// Transition helpers. start_transition begins a switch from the
	// transition's current source to `to`; manual mode lets set_manual_time
	// drive the progress t in 0..1.
	void set_transition_source(obs_source_t *transition, obs_source_t *source);
	bool start_transition(obs_source_t *transition, obs_source_t *to, bool manual,
			      uint32_t duration_ms);
	void set_manual_time(obs_source_t *transition, float t);

	// Log lines from blog (and av_log, at mapped levels) since start or the last clear.
	std::vector<log_line> logs() const;
	void clear_logs();
	// Number of captured log lines whose text contains needle.
	size_t count_logs(const std::string &needle) const;

	// Output frames the host reports as lagged (render too slow) and skipped.
	uint32_t lagged_frames() const;
	uint32_t skipped_frames() const;

	// obs_shutdown; returns libobs's count of leaked allocations (bnum_allocs()).
	// Any source or module reference still held by the caller counts as a leak.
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
