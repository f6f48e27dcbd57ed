#include "ff-decode-loops.h"
#include "ff-decoder.h"
#include "ff-owners.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libavutil/samplefmt.h>
#include <libavutil/version.h>
}

typedef bool (*queue_frame_fn)(ff_decoder *decoder, AVFrame *frame, double pts);

int ff_frame_channels(const AVFrame *frame)
{
#if LIBAVUTIL_VERSION_INT >= AV_VERSION_INT(57, 24, 100)
	return frame->ch_layout.nb_channels;
#else
	return frame->channels;
#endif
}

// Once the input has ended, an empty queue gives 0 instead of waiting.
static int take_packet(ff_decoder *decoder, ff_packet *packet)
{
	return ff_packet_queue_get(&decoder->packet_queue, packet, true);
}

// A packet with neither payload nor side data would tell the codec that the
// stream has ended, and an emptied one with a data pointer is refused.
static bool packet_has_input(const AVPacket *packet)
{
	return packet->size > 0 || (!packet->data && packet->side_data_elems > 0);
}

// Pictures of a hardware decoder are copied to system memory before they
// reach the ring, where clients expect plain planes.
static bool download_frame(AVFrame *frame)
{
	if (!frame->hw_frames_ctx)
		return true;

	ff_frame_ptr software(av_frame_alloc());
	if (!software)
		return false;
	if (av_hwframe_transfer_data(software.get(), frame, 0) < 0 ||
	    av_frame_copy_props(software.get(), frame) < 0)
		return false;
	av_frame_unref(frame);
	av_frame_move_ref(frame, software.get());
	return true;
}

// Times and stores one received frame, then readies the frame for reuse.
static void deliver_frame(ff_decoder *decoder, AVFrame *frame, queue_frame_fn queue)
{
	if (download_frame(frame)) {
		double pts = ff_decoder_frame_pts(decoder, frame);
		queue(decoder, frame, pts);
	}
	av_frame_unref(frame);
}

// Sends the codec its end-of-stream signal, stores every frame it still
// holds back (reordered pictures, decoder delay) and resets it, so that it
// takes packets again.
static void drain_codec(ff_decoder *decoder, AVFrame *frame, queue_frame_fn queue)
{
	AVCodecContext *codec = decoder->codec;

	if (avcodec_send_packet(codec, nullptr) >= 0) {
		while (!decoder->abort && avcodec_receive_frame(codec, frame) >= 0)
			deliver_frame(decoder, frame, queue);
	}
	avcodec_flush_buffers(codec);
}

// Frames that an audio packet yields beyond its first are dropped, as the
// undecoded rest of a packet always was: at most one frame per packet.
static void discard_extra_audio(ff_decoder *decoder, AVFrame *frame)
{
	while (frame && avcodec_receive_frame(decoder->codec, frame) >= 0)
		av_frame_unref(frame);
}

// Moves the clock reference of the playback's clock-reset packet to the
// decoder: frames are timed on that clock from here on.
static void adopt_packet_clock(ff_decoder *decoder, ff_packet *packet)
{
	if (decoder->clock)
		ff_clock_release(&decoder->clock);
	decoder->clock = packet->clock;
	packet->clock = nullptr;
	av_packet_unref(&packet->base);
}

// Moves frame's picture into the next free slot. Each slot's AVFrame is made
// with the ring and kept for its life, so a picture costs no allocation: its
// buffer references move in here and are let go after the presentation. The
// slot is told to the client when it takes on a new shape: its first frame,
// every refill after a presentation (which empties the slot's frame) and a
// change of geometry or sample layout after a frame dropped unpresented.
static bool queue_frame(ff_decoder *decoder, AVFrame *frame, double pts,
			bool (*same_shape)(const AVFrame *, const AVFrame *))
{
	ff_frame_queue *ring = &decoder->frame_queue;

	ff_frame *slot = ff_frame_queue_wait_write(ring);
	if (!slot)
		return false;

	bool changed = !same_shape(slot->frame, frame);
	av_frame_unref(slot->frame);
	av_frame_move_ref(slot->frame, frame);

	if (slot->clock)
		ff_clock_release(&slot->clock);
	slot->clock = ff_clock_retain(decoder->clock);

	if (changed)
		ff_callbacks_frame_initialize(slot, decoder->callbacks);
	slot->pts = pts;

	ff_frame_queue_push_write(ring);
	return true;
}

static bool same_picture_shape(const AVFrame *previous, const AVFrame *frame)
{
	return previous->width == frame->width && previous->height == frame->height &&
	       previous->format == frame->format;
}

static bool same_sample_layout(const AVFrame *previous, const AVFrame *frame)
{
	return ff_frame_channels(previous) == ff_frame_channels(frame) &&
	       previous->sample_rate == frame->sample_rate && previous->format == frame->format;
}

bool queue_video_frame(ff_decoder *decoder, AVFrame *frame, double pts)
{
	return queue_frame(decoder, frame, pts, same_picture_shape);
}

bool queue_audio_frame(ff_decoder *decoder, AVFrame *frame, double pts)
{
	return queue_frame(decoder, frame, pts, same_sample_layout);
}

// Last acts of a decode thread: the ring's close tells the refresh that
// nothing more comes.
static void end_decode_thread(ff_decoder *decoder, ff_frame_ptr &frame)
{
	if (decoder->clock)
		ff_clock_release(&decoder->clock);
	frame.reset();
	ff_frame_queue_close(&decoder->frame_queue);
}

// Data that cannot be played: before the first clock it cannot be timed,
// and once the client stopped the stream nobody wants it. Released as it
// comes, so that reading goes on and the playback still ends.
static bool unplayable(ff_decoder *decoder, const AVFrame *frame)
{
	return !decoder->clock || !frame || decoder->stopped;
}

void ff_video_decoder_thread(ff_decoder *decoder)
{
	ff_packet packet{};
	ff_frame_ptr owned_frame(av_frame_alloc());
	AVFrame *frame = owned_frame.get();
	AVCodecContext *codec = decoder->codec;

	while (!decoder->abort) {
		int got = take_packet(decoder, &packet);
		if (got == 0) {
			if (frame && !decoder->stopped)
				drain_codec(decoder, frame, queue_video_frame);
			break;
		}
		if (got < 0)
			break;

		if (packet.clock) {
			adopt_packet_clock(decoder, &packet);
			continue;
		}
		// Each packet is sent once and every picture it yields is stored.
		// Decode errors are not looked at: the next packet goes on.
		if (!unplayable(decoder, frame) && packet_has_input(&packet.base)) {
			avcodec_send_packet(codec, &packet.base);
			while (!decoder->abort && avcodec_receive_frame(codec, frame) >= 0)
				deliver_frame(decoder, frame, queue_video_frame);
		}
		av_packet_unref(&packet.base);
	}

	end_decode_thread(decoder, owned_frame);
}

int decode_audio_frame(ff_decoder *decoder, ff_packet *packet, AVFrame *frame, bool *frame_complete)
{
	AVCodecContext *codec = decoder->codec;
	*frame_complete = false;

	for (;;) {
		int got = take_packet(decoder, packet);
		if (got == 0)
			return 0;
		if (got < 0)
			return -1;

		if (packet->clock) {
			discard_extra_audio(decoder, frame);
			adopt_packet_clock(decoder, packet);
			continue;
		}
		if (unplayable(decoder, frame)) {
			av_packet_unref(&packet->base);
			continue;
		}

		discard_extra_audio(decoder, frame);
		if (packet_has_input(&packet->base) &&
		    avcodec_send_packet(codec, &packet->base) >= 0 &&
		    avcodec_receive_frame(codec, frame) >= 0) {
			if (frame->nb_samples > 0) {
				*frame_complete = true;
				int bytes =
				    av_get_bytes_per_sample((enum AVSampleFormat)frame->format) *
				    frame->nb_samples;
				// Only the sign matters to the caller, and 0 would
				// read as the end of the input.
				return bytes > 0 ? bytes : 1;
			}
			av_frame_unref(frame);
		}

		// Also a packet without data may hold side data.
		av_packet_unref(&packet->base);
	}
}

void ff_audio_decoder_thread(ff_decoder *decoder)
{
	ff_packet packet{};
	// Without a frame to decode into, packets are still taken (and
	// dropped), so that reading goes on and the playback still ends.
	ff_frame_ptr owned_frame(av_frame_alloc());
	AVFrame *frame = owned_frame.get();
	bool frame_complete = false;

	while (!decoder->abort) {
		int got = decode_audio_frame(decoder, &packet, frame, &frame_complete);
		if (got == 0) {
			if (frame && !decoder->stopped) {
				discard_extra_audio(decoder, frame);
				drain_codec(decoder, frame, queue_audio_frame);
			}
			break;
		}
		if (got < 0) {
			av_packet_unref(&packet.base);
			continue;
		}

		if (frame_complete)
			deliver_frame(decoder, frame, queue_audio_frame);
		av_packet_unref(&packet.base);
	}

	end_decode_thread(decoder, owned_frame);
}
