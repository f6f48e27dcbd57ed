// Fuzzes one playback through the engine: the input bytes as a clip file,
// opened by the demuxer with every callback of both decoders set, played
// unpaced (each picture as soon as it is decoded, on one decoder thread)
// until its ended notice or for at most a second, then freed, mid-play or
// not.
//
// The last byte of the input also picks the options: bit 1 the video frame
// callback stops its stream after the first picture; the top four bits all
// set, hardware decoding (falls back to software where there is no device).
// Only one input in sixteen asks for hardware: looking for a device loads
// the platform's driver libraries, which costs more than most playbacks.

#include "ff-demuxer.h"
#include "ff-stream-setup.h"
#include "fuzz-common.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libavutil/samplefmt.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

constexpr auto play_limit = std::chrono::milliseconds(1000);

struct playback;

// What the client sees of one decoder. Written by that decoder's threads
// and the demuxer thread, read by the waiting fuzzer thread: all under
// playback::mutex.
struct stream_state {
	playback *owner;
	const char *name;
	bool initialized; // consent to start was asked (and given)
	bool ended;       // the end call came
	bool stop_early;  // the frame callback says false after the first picture
	long frames;
};

struct playback {
	std::mutex mutex;
	std::condition_variable cond; // signalled on the ended notice
	stream_state video;
	stream_state audio;
	bool over; // the playback's ended notice came
};

// Fails loudly: the callbacks are where an engine fault shows to a client.
[[noreturn]] FUZZ_ANY_THREAD void fault(const stream_state *s, const char *what)
{
	fprintf(stderr, "fuzz_playback: %s decoder: %s\n", s->name, what);
	abort();
}

// Reads the first and last byte of every line of every plane (every plane
// of samples), so that a frame whose buffers are smaller than it claims is
// an ASan report here rather than garbage in a texture.
std::atomic<uint8_t> sink; // written from every playback thread

FUZZ_ANY_THREAD void touch_picture(const AVFrame *f)
{
	const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(AVPixelFormat(f->format));
	if (!desc || (desc->flags & AV_PIX_FMT_FLAG_HWACCEL) || f->width <= 0 || f->height <= 0)
		return;
	uint8_t sum = 0;
	for (int plane = 0; plane < 4 && f->data[plane]; plane++) {
		if (plane == 1 && (desc->flags & AV_PIX_FMT_FLAG_PAL)) {
			sum += f->data[1][0] + f->data[1][AVPALETTE_SIZE - 1];
			continue;
		}
		int bytes = av_image_get_linesize(AVPixelFormat(f->format), f->width, plane);
		if (bytes <= 0)
			continue;
		bool chroma = plane == 1 || plane == 2;
		int lines = chroma ? AV_CEIL_RSHIFT(f->height, desc->log2_chroma_h) : f->height;
		for (int y = 0; y < lines; y++) {
			const uint8_t *line = f->data[plane] + ptrdiff_t(y) * f->linesize[plane];
			sum += line[0] + line[bytes - 1];
		}
	}
	sink.store(sum, std::memory_order_relaxed);
}

FUZZ_ANY_THREAD void touch_samples(const stream_state *s, const AVFrame *f)
{
	int channels = f->ch_layout.nb_channels;
	if (channels <= 0 || f->nb_samples <= 0 || !f->extended_data)
		return;
	int linesize = 0;
	if (av_samples_get_buffer_size(&linesize, channels, f->nb_samples,
				       AVSampleFormat(f->format), 1) < 0 ||
	    linesize <= 0)
		return;
	int planes = av_sample_fmt_is_planar(AVSampleFormat(f->format)) ? channels : 1;
	uint8_t sum = 0;
	for (int p = 0; p < planes; p++) {
		if (!f->extended_data[p])
			fault(s, "missing plane of samples");
		sum += f->extended_data[p][0] + f->extended_data[p][linesize - 1];
	}
	sink.store(sum, std::memory_order_relaxed);
}

FUZZ_ANY_THREAD void touch(const stream_state *s, const ff_frame *frame)
{
	const AVFrame *f = frame->frame;
	if (!f)
		return;
	if (f->width > 0 || f->height > 0)
		touch_picture(f);
	else
		touch_samples(s, f);
}

FUZZ_ANY_THREAD bool on_frame(ff_frame *frame, void *opaque)
{
	auto *s = static_cast<stream_state *>(opaque);
	if (frame)
		touch(s, frame);

	std::lock_guard lock(s->owner->mutex);
	if (!s->initialized)
		fault(s, "frame call before the client consented to start");
	if (s->ended)
		fault(s, frame ? "frame after the end call" : "second end call");
	if (!frame) {
		s->ended = true;
		return true;
	}
	s->frames++;
	return !s->stop_early;
}

// The playback ended by itself: every started stream made its end call.
FUZZ_ANY_THREAD void on_ended(void *opaque)
{
	auto *p = static_cast<playback *>(opaque);
	std::lock_guard lock(p->mutex);
	if (p->over)
		fault(&p->video, "a second ended notice");
	if (p->video.initialized != p->video.ended || p->audio.initialized != p->audio.ended)
		fault(p->video.initialized != p->video.ended ? &p->video : &p->audio,
		      "ended notice before the stream's end call");
	p->over = true;
	p->cond.notify_all();
}

FUZZ_ANY_THREAD bool on_format(AVCodecContext *codec, void *opaque)
{
	auto *s = static_cast<stream_state *>(opaque);
	if (!codec)
		fault(s, "format call without a codec context");
	sink.store(uint8_t(codec->width + codec->height + codec->sample_rate + codec->pix_fmt),
		   std::memory_order_relaxed);
	return true;
}

FUZZ_ANY_THREAD bool on_initialize(void *opaque)
{
	auto *s = static_cast<stream_state *>(opaque);
	std::lock_guard lock(s->owner->mutex);
	if (s->initialized)
		fault(s, "asked twice to start");
	s->initialized = true;
	return true;
}

FUZZ_ANY_THREAD bool on_frame_initialize(ff_frame *frame, void *opaque)
{
	auto *s = static_cast<stream_state *>(opaque);
	if (!frame)
		fault(s, "frame_initialize without a slot");
	touch(s, frame);
	return true;
}

FUZZ_ANY_THREAD bool on_frame_free(ff_frame *frame, void *opaque)
{
	// Slots that were never used come as none.
	if (frame)
		touch(static_cast<stream_state *>(opaque), frame);
	return true;
}

void set_callbacks(ff_callbacks *callbacks, stream_state *s)
{
	ff_demuxer_set_callbacks(callbacks, on_frame, on_format, on_initialize, on_frame_initialize,
				 on_frame_free, s);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz_input::init("fuzz_playback");
	// Threads per decoder only slow a fuzzer, which plays one small input
	// after another.
	ff_set_decoder_thread_cap(1);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const char *path = fuzz_input::write(data, size);
	uint8_t flags = size > 0 ? data[size - 1] : 0;

	// On the heap, so that a callback after the free is a use after free.
	auto *p = new playback{};
	p->video = {p, "video", false, false, (flags & 2) != 0, 0};
	p->audio = {p, "audio", false, false, false, 0};

	ff_demuxer *demuxer = ff_demuxer_create();
	if (!demuxer) {
		fprintf(stderr, "fuzz_playback: ff_demuxer_create failed\n");
		abort();
	}
	ff_demuxer_options options;
	options.unpaced = true;
	// A few frames may wait decoded, so that decoding and presenting do not
	// hand over at every picture; rings of more than one slot get fuzzed too.
	options.video_frame_queue_size = 4;
	options.audio_frame_queue_size = 4;
	options.is_hw_decoding = (flags & 0xf0) == 0xf0;
	options.ended = on_ended;
	options.ended_opaque = p;
	set_callbacks(&demuxer->video_callbacks, &p->video);
	set_callbacks(&demuxer->audio_callbacks, &p->audio);

	if (ff_demuxer_open(demuxer, path, nullptr, options)) {
		std::unique_lock lock(p->mutex);
		p->cond.wait_for(lock, play_limit, [p] { return p->over; });
	}
	ff_demuxer_free(demuxer);
	delete p;
	return 0;
}
