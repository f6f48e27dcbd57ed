#pragma once

// The engine tests' one client: plays an input through a demuxer with the
// options a test sets, and records every callback of both callback sets
// with its wall time, the playback's ended notice, and the engine's log
// messages.

#include "ff-demuxer.h"
#include "ff-frame-queue.h"
#include "ff-owners.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/time.h>
#include <libswscale/swscale.h>
}

#include "fixtures.h"

namespace playback {

// Every message FFmpeg and the engine log, kept for the tests to look at;
// warnings and errors are also printed. Installed before any thread runs.
class log_capture {
      public:
	static log_capture &get()
	{
		static log_capture capture;
		return capture;
	}

	void clear()
	{
		std::lock_guard<std::mutex> lock(mutex);
		lines.clear();
	}

	// Messages at the level or more severe that contain text.
	int count(const std::string &text, int level = AV_LOG_INFO)
	{
		std::lock_guard<std::mutex> lock(mutex);
		int n = 0;
		for (const auto &line : lines)
			if (line.level <= level && line.text.find(text) != std::string::npos)
				n++;
		return n;
	}

      private:
	struct line {
		int level;
		std::string text;
	};
	std::mutex mutex;
	std::vector<line> lines;

	log_capture() { av_log_set_callback(callback); }

	static void callback(void *avcl, int level, const char *format, va_list args)
	{
		va_list copy;
		va_copy(copy, args);
		char text[1024];
		vsnprintf(text, sizeof(text), format, copy);
		va_end(copy);
		if (level <= AV_LOG_VERBOSE) {
			log_capture &capture = get();
			std::lock_guard<std::mutex> lock(capture.mutex);
			capture.lines.push_back({level, text});
		}
		if (level <= AV_LOG_WARNING)
			av_log_default_callback(avcl, level, format, args);
	}
};

// Installed during static initialisation, before any test starts a thread.
inline const bool log_capture_installed = (log_capture::get(), true);

enum media { video = 0, audio = 1 };

enum event_kind { ev_format, ev_initialize, ev_frame_initialize, ev_frame, ev_end, ev_frame_free };

struct event {
	event(event_kind kind, media type) : kind(kind), type(type), wall(av_gettime_relative()) {}

	event_kind kind;
	media type;
	int64_t wall;   // av_gettime_relative() when the callback ran
	double pts = 0; // frame and frame_initialize
	int width = 0;
	int height = 0;
	int format = -1;
	int index = -1;                      // the picture's index strip, when read
	const AVFrame *slot_frame = nullptr; // frame: the slot's own AVFrame
	bool has_picture = false;            // frame: that AVFrame held a picture
	const ff_clock *clock = nullptr;     // frame_initialize: the slot's clock
	int sync_type = -1;                  // frame_initialize: that clock's sync type
	bool slot_empty = false;             // frame_free: the slot holds no picture
	std::string codec_name;              // format
	int thread_count = -1;               // format
};

struct client {
	ff_demuxer *demuxer = nullptr;
	// Given to open; its ended notice is the client's.
	ff_demuxer_options options;

	// Answers to the two callbacks that may refuse a decoder.
	bool accept_format[2] = {true, true};
	bool accept_initialize[2] = {true, true};
	// Read the index strip of every presented picture.
	bool read_index = false;
	// How long the initialize callback takes (a slow client).
	std::chrono::milliseconds initialize_delay{0};
	// Run on the refresh timer thread for every presented frame (after it
	// was recorded); its result is the frame callback's.
	std::function<bool(media, const ff_frame *)> on_frame;
	// Run on the decode thread whenever a frame slot is filled.
	std::function<void(media, const ff_frame *)> on_frame_initialize;

	std::mutex mutex;
	std::condition_variable changed;
	std::vector<event> events; // guarded by mutex
	int ended_calls = 0;       // guarded by mutex; the playback's ended notices
	int64_t ended_wall = 0;    // guarded by mutex; when the first came
	bool freed = false;        // guarded by mutex; ff_demuxer_free has returned
	bool late_notice = false;  // guarded by mutex; an ended notice after that

	ff_sws_ptr sws; // video refresh thread only
	std::vector<uint8_t> bgra;

	client() { demuxer = ff_demuxer_create(); }
	~client() { free(); }

	void free()
	{
		if (demuxer)
			ff_demuxer_free(demuxer);
		demuxer = nullptr;
		std::lock_guard<std::mutex> lock(mutex);
		freed = true;
	}

	// Sets the callback sets and opens the input with the options.
	bool open(const std::string &input, const char *format = nullptr)
	{
		options.ended = on_ended;
		options.ended_opaque = this;
		demuxer->video_callbacks = callback_set(video);
		demuxer->audio_callbacks = callback_set(audio);
		return ff_demuxer_open(demuxer, input.c_str(), format, options);
	}

	// Waits for the playback's ended notice; every started decoder has made
	// its end call by then (checked).
	bool wait_for_end(std::chrono::milliseconds timeout = std::chrono::seconds(30))
	{
		std::unique_lock<std::mutex> lock(mutex);
		if (!changed.wait_for(lock, timeout, [this] { return ended_calls > 0; }))
			return false;
		EXPECT_TRUE(ended_locked(video) && ended_locked(audio))
		    << "ended before every stream's end call";
		return true;
	}

	// The recording callback set of one media type, for a decoder of the
	// test's own as for the demuxer's.
	ff_callbacks callback_set(media type)
	{
		ff_callbacks set{};
		if (type == video)
			ff_demuxer_set_callbacks(&set, video_frame, video_format, video_initialize,
						 video_frame_initialize, video_frame_free, this);
		else
			ff_demuxer_set_callbacks(&set, audio_frame, audio_format, audio_initialize,
						 audio_frame_initialize, audio_frame_free, this);
		return set;
	}

	// The frame and end calls of a media type, in order.
	std::vector<event> presented(media type)
	{
		std::lock_guard<std::mutex> lock(mutex);
		std::vector<event> found;
		for (const auto &e : events)
			if (e.type == type && (e.kind == ev_frame || e.kind == ev_end))
				found.push_back(e);
		return found;
	}

	int ended_count()
	{
		std::lock_guard<std::mutex> lock(mutex);
		return ended_calls;
	}

	// An ended notice came after ff_demuxer_free returned.
	bool notice_after_free()
	{
		std::lock_guard<std::mutex> lock(mutex);
		return late_notice;
	}

	// Waits until pred holds for the recorded events.
	bool wait_until(const std::function<bool(const std::vector<event> &)> &pred,
			std::chrono::milliseconds timeout = std::chrono::seconds(30))
	{
		std::unique_lock<std::mutex> lock(mutex);
		return changed.wait_for(lock, timeout, [&] { return pred(events); });
	}

	std::vector<event> all()
	{
		std::lock_guard<std::mutex> lock(mutex);
		return events;
	}

	std::vector<event> of(media type, event_kind kind)
	{
		std::lock_guard<std::mutex> lock(mutex);
		std::vector<event> found;
		for (const auto &e : events)
			if (e.type == type && e.kind == kind)
				found.push_back(e);
		return found;
	}

	bool started(media type)
	{
		std::lock_guard<std::mutex> lock(mutex);
		return started_locked(type);
	}

      private:
	bool started_locked(media type) const
	{
		for (const auto &e : events)
			if (e.type == type && e.kind == ev_initialize)
				return accept_initialize[type];
		return false;
	}

	bool ended_locked(media type) const
	{
		if (!started_locked(type))
			return true;
		for (const auto &e : events)
			if (e.type == type && e.kind == ev_end)
				return true;
		return false;
	}

	void record(event e)
	{
		std::lock_guard<std::mutex> lock(mutex);
		events.push_back(std::move(e));
		changed.notify_all();
	}

	int picture_index(const AVFrame *picture)
	{
		sws.reset(sws_getCachedContext(sws.release(), picture->width, picture->height,
					       (AVPixelFormat)picture->format, picture->width,
					       picture->height, AV_PIX_FMT_BGRA, SWS_BILINEAR,
					       nullptr, nullptr, nullptr));
		if (!sws)
			return -1;
		// Rows 64-byte aligned with slack after the last: swscale writes
		// whole blocks, past tightly packed rows.
		int linesize = (picture->width * 4 + 63) / 64 * 64;
		bgra.resize((size_t)linesize * picture->height + 64);
		uint8_t *planes[4] = {bgra.data(), nullptr, nullptr, nullptr};
		int linesizes[4] = {linesize, 0, 0, 0};
		sws_scale(sws.get(), picture->data, picture->linesize, 0, picture->height, planes,
			  linesizes);
		return fixtures::read_index_strip(bgra.data(), linesize, picture->width,
						  picture->height);
	}

	// Run on the refresh timer thread for every presented frame; false
	// stops the stream.
	static bool on_frame_event(client *c, media type, ff_frame *frame)
	{
		event e(frame ? ev_frame : ev_end, type);
		if (frame) {
			e.pts = frame->pts;
			// The slot's clock was given up before the call.
			EXPECT_EQ(frame->clock, nullptr);
			e.slot_frame = frame->frame;
			e.has_picture = frame->frame && frame->frame->buf[0];
			if (frame->frame) {
				e.width = frame->frame->width;
				e.height = frame->frame->height;
				e.format = frame->frame->format;
				if (type == video && c->read_index)
					e.index = c->picture_index(frame->frame);
			}
		}
		c->record(std::move(e));
		if (frame && c->on_frame)
			return c->on_frame(type, frame);
		return true;
	}

	static bool on_format_event(client *c, media type, AVCodecContext *context)
	{
		event e(ev_format, type);
		e.codec_name = context->codec ? context->codec->name : "";
		e.thread_count = context->thread_count;
		c->record(std::move(e));
		return c->accept_format[type];
	}

	static bool on_initialize_event(client *c, media type)
	{
		c->record(event(ev_initialize, type));
		std::this_thread::sleep_for(c->initialize_delay);
		return c->accept_initialize[type];
	}

	static bool on_frame_initialize_event(client *c, media type, ff_frame *frame)
	{
		event e(ev_frame_initialize, type);
		e.pts = frame->pts;
		e.clock = frame->clock;
		if (frame->clock)
			e.sync_type = frame->clock->sync_type;
		c->record(std::move(e));
		if (c->on_frame_initialize)
			c->on_frame_initialize(type, frame);
		return true;
	}

	static bool on_frame_free_event(client *c, media type, ff_frame *frame)
	{
		event e(ev_frame_free, type);
		e.slot_empty = !frame || !frame->frame || !frame->frame->buf[0];
		c->record(std::move(e));
		return true;
	}

	static void on_ended(void *o)
	{
		client *c = (client *)o;
		std::lock_guard<std::mutex> lock(c->mutex);
		if (c->ended_calls++ == 0)
			c->ended_wall = av_gettime_relative();
		c->late_notice = c->late_notice || c->freed;
		c->changed.notify_all();
	}

	static bool video_frame(ff_frame *f, void *o)
	{
		return on_frame_event((client *)o, video, f);
	}
	static bool audio_frame(ff_frame *f, void *o)
	{
		return on_frame_event((client *)o, audio, f);
	}
	static bool video_format(AVCodecContext *c, void *o)
	{
		return on_format_event((client *)o, video, c);
	}
	static bool audio_format(AVCodecContext *c, void *o)
	{
		return on_format_event((client *)o, audio, c);
	}
	static bool video_initialize(void *o) { return on_initialize_event((client *)o, video); }
	static bool audio_initialize(void *o) { return on_initialize_event((client *)o, audio); }
	static bool video_frame_initialize(ff_frame *f, void *o)
	{
		return on_frame_initialize_event((client *)o, video, f);
	}
	static bool audio_frame_initialize(ff_frame *f, void *o)
	{
		return on_frame_initialize_event((client *)o, audio, f);
	}
	static bool video_frame_free(ff_frame *f, void *o)
	{
		return on_frame_free_event((client *)o, video, f);
	}
	static bool audio_frame_free(ff_frame *f, void *o)
	{
		return on_frame_free_event((client *)o, audio, f);
	}
};

inline int count_kind(const std::vector<event> &events, media type, event_kind kind)
{
	int n = 0;
	for (const auto &e : events)
		n += e.type == type && e.kind == kind;
	return n;
}

} // namespace playback
