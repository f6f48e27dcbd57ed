/*
 * Copies each output frame from libobs's video thread into a queue that a test thread waits on and
 * empties. frame_mutex guards the queue, the counter and the barrier fields. To get a frame made
 * after a request, next_frame raises a barrier, tick stamps it with the time of the next graphics
 * iteration, and pop_fresh drops frames that are older.
 */
#include "host-capture.h"

#include <obs.h>

#include <algorithm>
#include <cstring>

namespace quorvel_host {

const uint8_t *captured_frame::pixel(double x, double y) const
{
	if (width == 0 || height == 0 || bgra.size() < size_t(width) * height * 4)
		return nullptr;
	// Truncates, then limits to the last index: at width 320, 0.5 gives 160, while 1.0 gives 320
	// and is cut to 319.
	auto coord = [](double v, uint32_t size) {
		double c = std::clamp(v, 0.0, 1.0) * size;
		return std::min(uint32_t(c), size - 1);
	};
	size_t px = coord(x, width);
	size_t py = coord(y, height);
	return bgra.data() + (py * width + px) * 4;
}

void frame_capture::raw_video(void *param, struct video_data *data)
{
	auto *c = static_cast<frame_capture *>(param);
	captured_frame frame;
	frame.timestamp = data->timestamp;
	frame.width = c->width;
	frame.height = c->height;
	size_t row = size_t(frame.width) * 4;
	frame.bgra.resize(row * frame.height);
	// Source rows may be padded, so each is copied by its packed width, 1280 bytes for 320 pixels.
	for (uint32_t y = 0; y < frame.height; y++)
		memcpy(frame.bgra.data() + row * y, data->data[0] + size_t(data->linesize[0]) * y,
		       row);

	std::lock_guard lock(c->frame_mutex);
	frame.index = c->captured_count++;
	c->frames.push_back(std::move(frame));
	c->frame_arrived.notify_all();
}

void frame_capture::tick(void *param, float)
{
	auto *c = static_cast<frame_capture *>(param);
	uint64_t now = obs_get_video_frame_time();
	std::lock_guard lock(c->frame_mutex);
	// Just the first tick after a request counts; a later one would move the barrier past frames
	// that already qualify.
	if (c->barrier_wanted && !c->barrier_known) {
		c->barrier_known = true;
		c->barrier_time = now;
	}
}

void frame_capture::start(uint32_t frame_width, uint32_t frame_height)
{
	if (capturing)
		return;
	{
		std::lock_guard lock(frame_mutex);
		frames.clear();
		captured_count = 0;
		barrier_wanted = false;
		barrier_known = false;
	}
	width = frame_width;
	height = frame_height;
	struct video_scale_info conversion = {};
	conversion.format = VIDEO_FORMAT_BGRA;
	conversion.width = width;
	conversion.height = height;
	conversion.range = VIDEO_RANGE_FULL;
	conversion.colorspace = VIDEO_CS_SRGB;
	obs_add_tick_callback(tick, this);
	obs_add_raw_video_callback(&conversion, raw_video, this);
	capturing = true;
}

void frame_capture::stop()
{
	if (!capturing)
		return;
	// Both removals wait for a running callback to return.
	obs_remove_raw_video_callback(raw_video, this);
	obs_remove_tick_callback(tick, this);
	capturing = false;
}

bool frame_capture::wait_frames(size_t count, std::chrono::milliseconds timeout)
{
	std::unique_lock lock(frame_mutex);
	return frame_arrived.wait_for(lock, timeout, [&] { return frames.size() >= count; });
}

std::vector<captured_frame> frame_capture::take_frames()
{
	std::lock_guard lock(frame_mutex);
	std::vector<captured_frame> taken(std::make_move_iterator(frames.begin()),
					  std::make_move_iterator(frames.end()));
	frames.clear();
	return taken;
}

// With the barrier at 1000, a frame at 990 is dropped, one at 1000 is returned and one at 1033
// stays queued.
bool frame_capture::pop_fresh(captured_frame *frame)
{
	while (!frames.empty()) {
		captured_frame f = std::move(frames.front());
		frames.pop_front();
		// A frame that arrives before the tick has seen the request is older.
		if (barrier_known && f.timestamp >= barrier_time) {
			*frame = std::move(f);
			return true;
		}
	}
	return false;
}

bool frame_capture::next_frame(captured_frame *frame, std::chrono::milliseconds timeout)
{
	if (!capturing)
		return false;
	std::unique_lock lock(frame_mutex);
	frames.clear();
	barrier_wanted = true;
	barrier_known = false;

	bool found = false;
	// A fixed deadline, so stale frames that wake the wait do not extend it.
	auto deadline = std::chrono::steady_clock::now() + timeout;
	while (!(found = pop_fresh(frame))) {
		// A frame that came in just as the time ran out still gets a look, as a timeout ends the
		// loop only when the queue is empty.
		if (frame_arrived.wait_until(lock, deadline) == std::cv_status::timeout &&
		    frames.empty())
			break;
	}
	barrier_wanted = false;
	return found;
}

} // namespace quorvel_host
