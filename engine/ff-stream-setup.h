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

// Threads per decoder (a playback's video decoder and the probe's): half
// the cores this process may run on, at least 1 and at most
// max_decoder_threads. A decoder's threads use CPU only while it has work,
// and a playback is paced by its queues: a clip that decodes in real time
// costs the same CPU per second with any thread count. The count decides
// whether a heavy intra-only clip can keep up at all (ProRes 4444 at
// 1080p60 takes about 29 ms a picture on one thread, 16 on two, 12.5 on
// three, against a 16.7 ms frame), and how many cores a decoder takes at
// once when it fills its queue. Half leaves the other half to the host (its
// graphics thread above all) while one playback decodes; at a run's start
// the run's decoder and the next run's standby together take at most every
// core, and only while the standby decodes the few pictures it holds
// ahead. More threads than the cap would only add pictures of latency and
// memory in flight.
// Examples: 2 or 3 cores: 1 thread; 4: 2; 6: 3; 8: 4; 16 and more: 8.
constexpr int max_decoder_threads = 8;
int ff_decoder_threads_for_cores(int cores);
// The rule for the cores in this thread's affinity mask (the process's,
// under taskset or a container's cpuset), not the machine's, within the
// process's cap.
int ff_decoder_thread_count();
// Caps the threads of every decoder made from now on, in the whole process
// (0 lifts the cap): a process that runs many short decodes side by side,
// such as a fuzzer, gains nothing from threads that each decode spins up.
void ff_set_decoder_thread_cap(int threads);

// True when the stream got a decoder that the client's format callback
// accepted; the demuxer then owns its codec context.
bool open_stream_decoder(ff_demuxer *demuxer, AVStream *stream);
// Makes, fills and offers the decoder for an opened codec context, which the
// demuxer owns from then on when the result is true.
bool attach_stream_decoder(ff_demuxer *demuxer, AVCodecContext *codec_context, AVStream *stream);

// The decoder's configuration for the platform's hardware device type, or
// none when the decoder cannot use such a device.
const AVCodecHWConfig *find_hardware_config(const AVCodec *codec);
// Picks the hardware format from those offered, else the first software one.
enum AVPixelFormat hardware_get_format(AVCodecContext *codec_context,
				       const enum AVPixelFormat *formats);
