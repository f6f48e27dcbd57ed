#include "ff-decode-loops.h"
#include "ff-decoder.h"
#include "ff-owners.h"

#include <cstring>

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

// After the end of the input the queue is drained without waiting.
static int take_packet(ff_decoder *decoder, ff_packet *packet)
{
	return ff_packet_queue_get(&decoder->packet_queue, packet, !decoder->eof);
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
	while (avcodec_receive_frame(decoder->codec, frame) >= 0)
		av_frame_unref(frame);
}

// A clock-reset packet ends the previous clock period: what the codec still
// holds of it is played on the old clock before the new one is adopted.
static void change_clock(ff_decoder *decoder, ff_packet *packet, AVFrame *frame,
			 queue_frame_fn queue)
{
	if (decoder->clock && frame)
		drain_codec(decoder, frame, queue);
	adopt_packet_clock(decoder, packet);
}

bool adopt_packet_clock(ff_decoder *decoder, ff_packet *packet)
{
	if (decoder->clock)
		ff_clock_release(&decoder->clock);
	decoder->clock = packet->clock;
	packet->clock = nullptr;
	av_packet_unref(&packet->base);
	return true;
}

void shrink_packet(AVPacket *packet, int size)
{
	if (size < 0 || size > packet->size)
		return;

	int remaining = packet->size - size;
	if (remaining == 0) {
		// Nothing to move or pad; the buffer may be shared, so it is
		// left untouched.
		packet->size = 0;
		return;
	}
	if (av_packet_make_writable(packet) < 0)
		return;
	std::memmove(packet->data, packet->data + size, (size_t)remaining);
	av_shrink_packet(packet, remaining);
}

void drop_late_audio(ff_decoder *decoder, ff_packet *packet)
{
	int64_t start = ff_clock_start_time(decoder->clock);
	if (start != AV_NOPTS_VALUE && ff_decoder_set_skip_state(decoder, start, packet->base.pts))
		shrink_packet(&packet->base, packet->base.size);
}

// Moves frame's picture into the next free slot. Each slot makes its AVFrame
// once and keeps it for its life, so a picture costs no allocation: its
// buffer references move in here and are let go after the presentation. The
// slot is told to the client when it takes on a new shape: its first frame,
// every refill after a presentation (which empties the slot's frame) and a
// change of geometry or sample layout after a frame dropped unpresented.
static bool queue_frame(ff_decoder *decoder, AVFrame *frame, double pts,
			bool (*same_shape)(const AVFrame *, const AVFrame *))
{
	ff_frame_queue *ring = &decoder->frame_queue;

	ff_frame_queue_wait_write(ring);
	if (decoder->abort)
		return false;

	// Without memory for the slot or its frame the picture is dropped.
	ff_frame *slot = (ff_frame *)ff_frame_queue_peek_write(ring);
	if (!slot)
		return true;
	bool fresh = !slot->frame;
	if (fresh)
		slot->frame = av_frame_alloc();
	if (!slot->frame)
		return true;

	bool changed = fresh || !same_shape(slot->frame, frame);
	av_frame_unref(slot->frame);
	av_frame_move_ref(slot->frame, frame);

	if (slot->clock)
		ff_clock_release(&slot->clock);
	slot->clock = ff_clock_retain(decoder->clock);

	if (changed)
		ff_callbacks_frame_initialize(slot, decoder->callbacks);
	slot->pts = pts;

	ff_frame_queue_push_write(ring, slot);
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

// Last acts of a decode thread; finished is its very last write, after which
// it touches nothing of the decoder.
static void end_decode_thread(ff_decoder *decoder, ff_frame_ptr &frame)
{
	if (decoder->clock)
		ff_clock_release(&decoder->clock);
	frame.reset();
	decoder->finished = true;
}

void ff_video_decoder_thread(ff_decoder *decoder)
{
	ff_packet packet{};
	// Without a frame to decode into, packets are still taken (and
	// dropped), so that reading goes on and the playback still ends.
	ff_frame_ptr owned_frame(av_frame_alloc());
	AVFrame *frame = owned_frame.get();
	AVCodecContext *codec = decoder->codec;

	while (!decoder->abort) {
		int got = take_packet(decoder, &packet);
		if (got == 0) {
			if (frame)
				drain_codec(decoder, frame, queue_video_frame);
			break;
		}
		if (got < 0)
			break;

		// The marker owns no buffer.
		if (ff_packet_is_flush(&decoder->packet_queue, &packet)) {
			avcodec_flush_buffers(codec);
			continue;
		}
		if (packet.clock) {
			change_clock(decoder, &packet, frame, queue_video_frame);
			continue;
		}
		// Data before the first clock cannot be timed: released unplayed.
		if (!decoder->clock || !frame) {
			av_packet_unref(&packet.base);
			continue;
		}

		// The codec's effort is decided at key frames only, once the
		// clock runs.
		int64_t start = ff_clock_start_time(decoder->clock);
		if ((packet.base.flags & AV_PKT_FLAG_KEY) && start != AV_NOPTS_VALUE)
			ff_decoder_set_skip_state(decoder, start, packet.base.pts);

		// Each packet is sent once and every picture it yields is stored.
		// Decode errors are not looked at: the next packet goes on.
		if (packet_has_input(&packet.base)) {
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

		if (ff_packet_is_flush(&decoder->packet_queue, packet)) {
			avcodec_flush_buffers(codec);
			continue;
		}
		if (packet->clock) {
			discard_extra_audio(decoder, frame);
			change_clock(decoder, packet, frame, queue_audio_frame);
			continue;
		}
		if (!decoder->clock) {
			av_packet_unref(&packet->base);
			continue;
		}

		discard_extra_audio(decoder, frame);

		// A late packet is emptied and then not sent at all: the codec
		// takes a packet whole, so there is no rest to decode.
		drop_late_audio(decoder, packet);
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
	ff_frame_ptr owned_frame(av_frame_alloc());
	AVFrame *frame = owned_frame.get();
	bool frame_complete = false;

	if (!frame) {
		// Packets are still taken and dropped, so the playback ends.
		int got;
		while (!decoder->abort && (got = take_packet(decoder, &packet)) > 0) {
			if (packet.clock)
				adopt_packet_clock(decoder, &packet);
			else if (!ff_packet_is_flush(&decoder->packet_queue, &packet))
				av_packet_unref(&packet.base);
		}
		end_decode_thread(decoder, owned_frame);
		return;
	}

	while (!decoder->abort) {
		int got = decode_audio_frame(decoder, &packet, frame, &frame_complete);
		if (got == 0) {
			discard_extra_audio(decoder, frame);
			drain_codec(decoder, frame, queue_audio_frame);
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
