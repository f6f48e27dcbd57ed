#pragma once

// One played stream: a packet queue filled by the demuxer thread, a decode
// thread that turns packets into timed frames in a frame ring, and a refresh
// timer on whose thread the frames are presented at their presentation
// times, paced against the shared clock (or, unpaced, as soon as each is
// decoded).

#include "ff-callbacks.h"
#include "ff-clock.h"
#include "ff-frame-queue.h"
#include "ff-packet-queue.h"
#include "ff-timer.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

struct AVCodecContext;
struct AVFrame;
struct AVStream;

// What the threads of one playback wait on together (the demuxer's, shared
// by its decoders): the hold after the first picture, the streams still
// presenting, and room in the packet queues. Every wait is on cond, which
// is notified on each of those changes and when the playback is being freed.
struct ff_playback_sync {
	std::mutex mutex;
	std::condition_variable cond;
	bool held;      // guarded by mutex; cleared by ff_demuxer_release
	int presenting; // guarded by mutex; started decoders whose end call has not come
};

struct ff_decoder {
	AVCodecContext *codec; // the demuxer's; used by the decode thread only once started
	AVStream *stream;      // the demuxer's; set at init, read-only afterwards
	std::thread decoder_thread;
	ff_timer refresh_timer;  // its abort flag doubles as the presentation's stop flag
	ff_callbacks *callbacks; // the demuxer's; set before start, read-only afterwards

	ff_packet_queue packet_queue;
	ff_frame_queue frame_queue;

	// Pacing, used by the refresh timer thread only.
	double timer_next_wake; // ff_time_seconds() at which the next frame is due
	double previous_pts;
	double previous_pts_diff;

	double predicted_pts; // decode thread only

	// Presentation position, written by the refresh timer thread and read by
	// other decoders' refresh threads through ff_decoder_clock. Not read as a
	// unit: a reader may pair a new pts with the previous time.
	std::atomic<double> current_pts;
	std::atomic<int64_t> current_pts_time; // ff_time_now() when current_pts was taken up

	int64_t start_pts; // written before start, then by the decode thread only

	ff_clock *clock;                     // one reference; decode thread only
	enum ff_sync_type natural_sync_type; // set before start, read-only afterwards
	std::atomic<bool> first_frame;       // cleared by the refresh, read by the decode thread
	std::atomic<bool> abort;             // set by ff_decoder_free, read by the decode thread
	// The client wants no more frames of this stream (its frame callback
	// said false): set by the refresh, read by the decode thread, which
	// then drops its packets undecoded.
	std::atomic<bool> stopped;

	// The playback's; set before start; none for a decoder of its own.
	ff_playback_sync *sync;
	// Cueing: while sync->held is true the refresh shows the first picture
	// at once and then waits; when it turns false, playback goes on as if
	// that picture had been shown at that moment.
	ff_clock *cue_clock;  // refresh timer thread only; the cued picture's clock
	double cue_first_pts; // refresh timer thread only; the first cued picture's pts
	double lead;          // seconds pictures are presented early; set before start
	bool unpaced;         // set before start: each frame at once, no clock, no hold

	// The clock the refresh sleeps on for its master's start, so that free
	// can wake it.
	std::mutex clock_wait_mutex;
	ff_clock *clock_waited; // guarded by clock_wait_mutex

	const char *input; // the demuxer's, for messages; set before start, may be none

	// Lets go of what the decoder holds; its threads have stopped (see
	// ff_decoder_free).
	~ff_decoder();
};

// codec_context and stream are required and stay the caller's; the decoder
// owns everything else it makes. None when any part cannot be set up.
ff_decoder *ff_decoder_init(AVCodecContext *codec_context, AVStream *stream,
			    uint32_t packet_queue_size, int frame_queue_count);
bool ff_decoder_start(ff_decoder *decoder);
// Stops and joins both threads, offers every frame slot to frame_free and
// frees the decoder. The codec context is left to its owner.
void ff_decoder_free(ff_decoder *decoder);

// True when the packet belongs to the decoder's stream; the decoder has then
// taken it over (a packet the queue cannot hold is dropped).
bool ff_decoder_accept_packet(ff_decoder *decoder, ff_packet *packet);
// Nothing more comes from the demuxer: the decoder drains what is queued,
// presents it and makes its end call.
void ff_decoder_end_input(ff_decoder *decoder);

// The decoder's presentation position extrapolated by wall time, in seconds;
// the clock function of a clock whose master is this decoder.
double ff_decoder_clock(void *opaque);

void ff_decoder_refresh(void *opaque);

double ff_decoder_frame_pts(ff_decoder *decoder, AVFrame *frame);
double ff_decoder_sync_delay(ff_clock *clock, double pts, double delay);
