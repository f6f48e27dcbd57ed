#pragma once

// One playback of one input. The client creates the demuxer, sets its
// callback sets and opens it on an input with its options; the demuxer's
// own thread opens the input, gives its first video and first audio stream
// a decoder each, chooses the master clock and reads packets into the
// decoders until the input ends. Freeing it stops every thread, from any
// client thread, at any time.

#include "ff-callbacks.h"
#include "ff-clock.h"
#include "ff-decoder.h"
#include "ff-owners.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

struct AVCodecContext;
struct AVFormatContext;

// The playback has ended by itself: every started stream has made its end
// call, or nothing could be played (the input did not open, or no stream
// got a decoder). Called once, on the demuxer's thread, never after
// ff_demuxer_free has returned, and not when free broke the playback off.
typedef void (*ff_callback_ended)(void *opaque);

struct ff_demuxer_options {
	uint32_t audio_packet_queue_size =
	    81920; // bytes; reading pauses while the queue holds more
	uint32_t video_packet_queue_size = 1310720;
	int audio_frame_queue_size = 1; // frame slots of the decoder's ring
	int video_frame_queue_size = 1;
	bool is_hw_decoding = false; // try a hardware decoder first
	// Decode on frame threads as well as slice threads: much faster, but
	// around damaged data a frame-threaded decoder loses pictures, so only
	// for a clip known to be whole.
	bool frame_threads = false;
	bool start_held = false; // show the first picture at once, then wait for ff_demuxer_release
	// Present each picture this long before its time (the client queues
	// them until they are due); while held, every picture within the lead
	// of the first is shown at once.
	int64_t lead_us = 0;
	// Present each picture as soon as it is decoded, in order: no clock,
	// no lead, no hold. For a client that paces the pictures itself or
	// wants them all as fast as they come.
	bool unpaced = false;
	ff_callback_ended ended = nullptr;
	void *ended_opaque = nullptr;
};

// The callback sets are the client's to set before open; every other field
// belongs to the engine: the options and input are written by open before
// the thread starts and only read afterwards; the decoders and contexts
// belong to the demuxer thread until ff_demuxer_free has joined it.
struct ff_demuxer {
	ff_input_ptr format_context;
	ff_demuxer_options options;
	enum ff_sync_type sync_type; // demuxer thread

	ff_decoder *audio_decoder;
	ff_callbacks audio_callbacks;
	ff_decoder *video_decoder;
	ff_callbacks video_callbacks;

	// The decoders' codec contexts, freed after the decoders.
	ff_codec_ptr audio_codec_context;
	ff_codec_ptr video_codec_context;

	std::thread demuxer_thread;
	std::atomic<bool> abort; // set by free; read during FFmpeg's I/O
	ff_playback_sync sync;   // held set by open from start_held, cleared by ff_demuxer_release

	std::unique_ptr<char, ff_mem_freer> input;
	std::unique_ptr<char, ff_mem_freer> input_format;

	// Frees the decoders (slave first) and what open made; the demuxer
	// thread has been joined (see ff_demuxer_free).
	~ff_demuxer();
};

// Makes every input device and network protocol available; once per
// process, before the first input is opened.
void ff_engine_init_once(void);

ff_demuxer *ff_demuxer_create(void);
// Plays input (input_format may be none: detect) with the options. False
// when the demuxer already plays one or its thread cannot start; the ended
// notice then never comes.
bool ff_demuxer_open(ff_demuxer *demuxer, const char *input, const char *input_format,
		     const ff_demuxer_options &options);
// Lets a playback opened with start_held go on: its first picture has been
// (or will be) shown at once, the rest follows from now at the clip's pace.
// Any client thread; harmless on a playback that does not hold.
void ff_demuxer_release(ff_demuxer *demuxer);
// Blocks until every thread of the playback has ended. Never from inside a
// callback of this demuxer. Another thread may free it as soon as a
// callback has come, even while its open is still returning.
void ff_demuxer_free(ff_demuxer *demuxer);

struct ff_demuxer_freer {
	void operator()(ff_demuxer *demuxer) const { ff_demuxer_free(demuxer); }
};
// A demuxer freed (its threads joined) with its owner.
using ff_demuxer_ptr = std::unique_ptr<ff_demuxer, ff_demuxer_freer>;
