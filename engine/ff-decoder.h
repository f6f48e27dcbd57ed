#pragma once

// One played stream: a packet queue filled by the demuxer thread, a decode
// thread that turns packets into timed frames in a frame ring, and a refresh
// timer on whose thread the frames are presented at their presentation
// times, paced against the shared clock.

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

// Holds a playback after its first picture until the client releases it:
// the demuxer's, shared by its decoders. Their refresh threads, and reading
// once the queues are full, wait on cond (not by polling) until held turns
// false or the playback is being freed.
struct ff_hold {
	std::mutex mutex;
	std::condition_variable cond; // notified on release and by a stopping decoder
	bool held;                    // guarded by mutex
};

struct ff_decoder {
	AVCodecContext *codec; // the demuxer's; used by the decode thread only once started
	AVStream *stream;      // the demuxer's; set at init, read-only afterwards
	std::thread decoder_thread;
	ff_timer refresh_timer;  // its abort flag doubles as the presentation's stop flag
	ff_callbacks *callbacks; // the demuxer's; set before start, read-only afterwards

	ff_packet_queue packet_queue;
	ff_frame_queue frame_queue;
	int packet_queue_size; // set before start; compared with total_size as unsigned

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

	bool hwaccel_decoder;                // set before start, read-only afterwards
	int frame_drop;                      // AVDiscard level; set before start
	ff_clock *clock;                     // one reference; decode thread only
	enum ff_sync_type natural_sync_type; // set before start, read-only afterwards
	std::atomic<bool> first_frame;       // cleared by the refresh, read by the decode thread
	std::atomic<bool> eof;               // set by the demuxer thread, read by both threads
	std::atomic<bool> abort;             // set by ff_decoder_free, read by the decode thread
	std::atomic<bool> finished;          // set by the decode thread last, read by the refresh

	// Cueing: while hold->held is true the refresh shows the first picture
	// at once and then waits; when it turns false, playback goes on as if
	// that picture had been shown at that moment. Null when playback never
	// holds.
	ff_hold *hold;          // the demuxer's; set before start
	std::atomic<bool> cued; // written by the refresh; read by reading while held
	ff_clock *cue_clock;    // refresh timer thread only; the cued picture's clock
	double cue_first_pts;   // refresh timer thread only; the first cued picture's pts
	double lead;            // seconds pictures are presented early; set before start

	const char *input; // the demuxer's, for messages; set before start, may be none
};

// codec_context and stream are required and stay the caller's; the decoder
// owns everything else it makes. None when any part cannot be set up.
ff_decoder *ff_decoder_init(AVCodecContext *codec_context, AVStream *stream, int packet_queue_size,
			    int frame_queue_count);
bool ff_decoder_start(ff_decoder *decoder);
// Stops and joins both threads, offers every frame slot to frame_free and
// frees the decoder. The codec context is left to its owner.
void ff_decoder_free(ff_decoder *decoder);

bool ff_decoder_packets_full(ff_decoder *decoder);
// True when the packet belongs to the decoder's stream; the decoder has then
// taken it over (a packet the queue cannot hold is dropped).
bool ff_decoder_accept_packet(ff_decoder *decoder, ff_packet *packet);

// The decoder's presentation position extrapolated by wall time, in seconds;
// the clock function of a clock whose master is this decoder.
double ff_decoder_clock(void *opaque);

void ff_decoder_schedule_refresh(ff_decoder *decoder, int milliseconds);
void ff_decoder_refresh(void *opaque);
// Milliseconds to re-arm for an actual delay in seconds, rounded to nearest.
int ff_decoder_refresh_ms(double actual_delay);

double ff_decoder_frame_pts(ff_decoder *decoder, AVFrame *frame);
bool ff_decoder_set_skip_state(ff_decoder *decoder, int64_t start_time, int64_t pts);
double ff_decoder_sync_delay(ff_clock *clock, double pts, double delay);
