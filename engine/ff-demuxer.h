#pragma once

// One playback of one input. The client creates the demuxer, sets its
// options and callback sets, and opens it on an input; the demuxer's own
// thread opens the input, gives its first video and first audio stream a
// decoder each, chooses the master clock and reads packets into the
// decoders until the input ends (or, looping, seeks back to its start).
// Freeing it stops every thread, from any client thread, at any time.

#include "ff-callbacks.h"
#include "ff-clock.h"
#include "ff-decoder.h"
#include "ff-owners.h"

#include <atomic>
#include <cstdint>
#include <thread>

extern "C" {
#include <libavcodec/defs.h>
}

struct AVCodecContext;
struct AVDictionary;
struct AVFormatContext;

struct ff_demuxer_options {
	uint32_t audio_packet_queue_size; // bytes; reading pauses while the queue holds more
	uint32_t video_packet_queue_size;
	int audio_frame_queue_size; // frame slots of the decoder's ring
	int video_frame_queue_size;
	bool is_hw_decoding; // try a hardware decoder first
	bool is_looping;     // seek back to the start at the end of the input
	// Decode on frame threads as well as slice threads: much faster, but
	// around damaged data a frame-threaded decoder loses pictures, so only
	// for a clip known to be whole.
	bool frame_threads;
	bool start_held; // show the first picture at once, then wait for ff_demuxer_release
	// Present each picture this long before its time (the client queues
	// them until they are due); while held, every picture within the lead
	// of the first is shown at once.
	int64_t lead_us;
	enum AVDiscard frame_drop;    // what a decoder skips while it is late
	AVDictionary *custom_options; // the client's; handed to avformat_open_input
};

// Options, callback sets and input are written before the thread starts and
// only read afterwards; every other field except abort belongs to the
// demuxer thread until ff_demuxer_free has joined it.
struct ff_demuxer {
	ff_input_ptr format_context;
	ff_clock clock_template; // only sync_clock, sync_type and opaque are used
	ff_demuxer_options options;

	ff_decoder *audio_decoder;
	ff_callbacks audio_callbacks;
	ff_decoder *video_decoder;
	ff_callbacks video_callbacks;

	// The decoders' codec contexts, freed after the decoders.
	ff_codec_ptr audio_codec_context;
	ff_codec_ptr video_codec_context;

	std::thread demuxer_thread;

	int64_t seek_pos;
	bool seek_request;
	int seek_flags;
	bool seek_flush;

	std::atomic<bool> abort; // set by free and by the ending thread; read during FFmpeg's I/O
	ff_hold held;            // held set by open from start_held, cleared by ff_demuxer_release

	char *input;
	char *input_format;
};

// Makes every input device and network protocol available; once per
// process, before the first input is opened.
void ff_engine_init_once(void);

ff_demuxer *ff_demuxer_create(void);
// input_format may be none (detect). False when the thread cannot start.
bool ff_demuxer_open(ff_demuxer *demuxer, const char *input, const char *input_format);
// Lets a playback opened with start_held go on: its first picture has been
// (or will be) shown at once, the rest follows from now at the clip's pace.
// Any client thread; harmless on a playback that does not hold.
void ff_demuxer_release(ff_demuxer *demuxer);
// Blocks until every thread of the playback has ended. Never from inside a
// callback of this demuxer.
void ff_demuxer_free(ff_demuxer *demuxer);
