#pragma once

// Gives a chosen stream of the demuxer a working decoder: its own codec
// context, a hardware decoder when asked for and available, else the
// preferred software decoder, and an ff_decoder that the client may refuse.

extern "C" {
#include <libavutil/pixfmt.h>
}

struct AVCodec;
struct AVCodecContext;
struct AVFormatContext;
struct AVCodecHWConfig;
struct AVStream;
struct ff_demuxer;

// The video stream a clip is counted and played by, chosen here only: the
// first video stream the file marks as default (what its author meant to be
// shown, and what players show), else its first video stream; never an
// attached picture (a cover image). -1 when there is none.
int ff_find_video_stream(const AVFormatContext *format_context);

// Threads per decoder (a playback's video decoder and the probe's):
// (cores - 1) / 2, at least 1 and at most max_decoder_threads, counting the
// cores this process may run on. Two playbacks decode at once at the start
// of every run (the run's, and the next run's standby getting its first
// pictures), so two decoders together take at most cores - 1 and leave the
// host (its graphics thread above all) a core of its own; more threads than
// the cap would only add pictures of latency and memory in flight.
// Examples: 2 or 4 cores: 1 thread; 8 cores: 3; 16 cores: 7; 24 and more: 8.
constexpr int max_decoder_threads = 8;
int ff_decoder_thread_count();

// True when the stream got a decoder that the client's format callback
// accepted; the demuxer then owns its codec context.
bool open_stream_decoder(ff_demuxer *demuxer, AVStream *stream);
// Makes, fills and offers the decoder for an opened codec context, which the
// demuxer owns from then on when the result is true.
bool attach_stream_decoder(ff_demuxer *demuxer, AVCodecContext *codec_context, AVStream *stream,
			   bool hwaccel);

// The decoder's configuration for the platform's hardware device type, or
// none when the decoder cannot use such a device.
const AVCodecHWConfig *find_hardware_config(const AVCodec *codec);
// Picks the hardware format from those offered, else the first software one.
enum AVPixelFormat hardware_get_format(AVCodecContext *codec_context,
				       const enum AVPixelFormat *formats);
