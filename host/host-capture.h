#pragma once

// The host's output capture: every composed output frame, copied off
// libobs's video output thread into a queue (obs_add_raw_video_callback).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

struct video_data;

namespace quorvel_host {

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

// The calls behave as headless_host's of the same names describe; start and
// stop are made from the thread that started the host.
class frame_capture {
      public:
	// Captures frames of this size from now on, numbered from 0.
	void start(uint32_t width, uint32_t height);
	// After it returns no frame arrives.
	void stop();
	bool wait_frames(size_t count, std::chrono::milliseconds timeout);
	std::vector<captured_frame> take_frames();
	bool next_frame(captured_frame *frame, std::chrono::milliseconds timeout);

      private:
	// Runs on libobs's video output thread.
	static void raw_video(void *param, struct video_data *frame);
	// Runs on libobs's graphics thread.
	static void tick(void *param, float seconds);
	// Takes queued frames up to the first one made after next_frame's
	// request; false when none of them is. Called with frame_mutex held.
	bool pop_fresh(captured_frame *frame);

	bool capturing = false; // starting thread only
	uint32_t width = 0;     // set before the callbacks are added
	uint32_t height = 0;    // set before the callbacks are added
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
};

} // namespace quorvel_host
