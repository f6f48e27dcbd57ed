#include "ff-decoder.h"
#include "ff-assert.h"
#include "ff-decode-loops.h"
#include "ff-time.h"
#include "ff-thread-name.h"

#include <cmath>
#include <new>
#include <system_error>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libavutil/mathematics.h>
#include <libavutil/version.h>
}

// The packet duration of a decoded frame, in its packet time base.
static int64_t frame_duration(const AVFrame *frame)
{
#if LIBAVUTIL_VERSION_INT >= AV_VERSION_INT(58, 2, 100)
	return frame->duration;
#else
	return frame->pkt_duration;
#endif
}

// The input the decoder plays, for messages.
static const char *input_name(const ff_decoder *decoder)
{
	return decoder->input ? decoder->input : "(unnamed input)";
}

ff_decoder *ff_decoder_init(AVCodecContext *codec_context, AVStream *stream, int packet_queue_size,
			    int frame_queue_count)
{
	FF_ASSERT(codec_context != NULL);
	FF_ASSERT(stream != NULL);

	ff_decoder *decoder = new (std::nothrow) ff_decoder{};
	if (!decoder)
		return nullptr;

	decoder->codec = codec_context;
	codec_context->opaque = decoder;
	decoder->stream = stream;
	decoder->abort = false;
	decoder->finished = false;
	decoder->packet_queue_size = packet_queue_size;

	if (!ff_packet_queue_init(&decoder->packet_queue)) {
		delete decoder;
		return nullptr;
	}

	decoder->timer_next_wake = ff_time_seconds();
	// The first picture has no previous one to measure its interval
	// against: guess the stream's own frame interval, else 0.04 s. A wrong
	// guess would hold every later picture back by the difference.
	decoder->previous_pts_diff = 0.04;
	AVRational rate = stream->avg_frame_rate;
	if (rate.num > 0 && rate.den > 0) {
		double interval = av_q2d(av_inv_q(rate));
		if (interval > 0.0 && interval < 1.0)
			decoder->previous_pts_diff = interval;
	}
	decoder->current_pts_time = ff_time_now();
	decoder->start_pts = 0;
	decoder->predicted_pts = 0.0;
	decoder->first_frame = true;

	if (!ff_frame_queue_init(&decoder->frame_queue, (int)sizeof(ff_frame), frame_queue_count)) {
		ff_packet_queue_free(&decoder->packet_queue);
		delete decoder;
		return nullptr;
	}

	// Last: the timer's thread calls the refresh about a millisecond from
	// now, and every field the refresh reads is in place by then.
	if (!ff_timer_init(&decoder->refresh_timer, ff_decoder_refresh, decoder)) {
		ff_frame_queue_free(&decoder->frame_queue);
		ff_packet_queue_free(&decoder->packet_queue);
		delete decoder;
		return nullptr;
	}

	return decoder;
}

bool ff_decoder_start(ff_decoder *decoder)
{
	FF_ASSERT(decoder != NULL);

	void (*body)(ff_decoder *);
	const char *name;
	switch (decoder->codec->codec_type) {
	case AVMEDIA_TYPE_AUDIO:
		body = ff_audio_decoder_thread;
		name = "quorvel audio";
		break;
	case AVMEDIA_TYPE_VIDEO:
		body = ff_video_decoder_thread;
		name = "quorvel video";
		break;
	default:
		av_log(nullptr, AV_LOG_ERROR, "no decoder found for type %d in %s\n",
		       (int)decoder->codec->codec_type, input_name(decoder));
		return false;
	}

	// The refresh keeps polling the empty ring every millisecond until
	// frames come. A longer wait here would replace a poll wake time that
	// has just passed and hold the first picture back by that much.
	ff_decoder_schedule_refresh(decoder, 1);

	try {
		decoder->decoder_thread = std::thread([body, name, decoder] {
			ff_name_thread(name);
			body(decoder);
		});
	} catch (const std::system_error &) {
		return false;
	}
	return true;
}

// Wakes a refresh that waits for the release of a held playback; it sees
// the timer's abort and gives up.
static void stop_holding(ff_decoder *decoder)
{
	decoder->refresh_timer.abort = true;
	if (!decoder->hold)
		return;
	std::lock_guard<std::mutex> lock(decoder->hold->mutex);
	decoder->hold->cond.notify_all();
}

void ff_decoder_free(ff_decoder *decoder)
{
	FF_ASSERT(decoder != NULL);

	decoder->abort = true;
	// Release a decode thread waiting for a free slot or for a packet.
	ff_frame_queue_abort(&decoder->frame_queue);
	ff_packet_queue_abort(&decoder->packet_queue);
	stop_holding(decoder);

	// A presentation waiting for its master clock sees the timer's abort.
	ff_timer_free(&decoder->refresh_timer);

	if (decoder->decoder_thread.joinable()) {
		try {
			decoder->decoder_thread.join();
		} catch (const std::system_error &) {
		}
	}

	ff_frame_queue *ring = &decoder->frame_queue;
	for (int i = 0; i < ring->capacity; i++) {
		ff_frame *item = (ff_frame *)ring->slots[i];
		if (decoder->callbacks)
			ff_callbacks_frame_free(item, decoder->callbacks);
		if (!item)
			continue;
		if (item->frame)
			av_frame_free(&item->frame);
		if (item->clock)
			ff_clock_release(&item->clock);
		av_free(item);
		ring->slots[i] = nullptr;
	}

	if (decoder->cue_clock)
		ff_clock_release(&decoder->cue_clock);
	ff_packet_queue_free(&decoder->packet_queue);
	ff_frame_queue_free(&decoder->frame_queue);
	delete decoder;
}

bool ff_decoder_packets_full(ff_decoder *decoder)
{
	if (!decoder)
		return false;
	return decoder->packet_queue.total_size.load(std::memory_order_relaxed) >
	       (uint32_t)decoder->packet_queue_size;
}

bool ff_decoder_accept_packet(ff_decoder *decoder, ff_packet *packet)
{
	if (!decoder || packet->base.stream_index != decoder->stream->index)
		return false;

	// The packet is the decoder's from here on: one the queue cannot hold
	// for want of memory is dropped rather than left to leak.
	if (ff_packet_queue_put(&decoder->packet_queue, packet) < 0)
		av_packet_unref(&packet->base);
	return true;
}

double ff_decoder_clock(void *opaque)
{
	ff_decoder *decoder = (ff_decoder *)opaque;
	int64_t elapsed = ff_time_now() - decoder->current_pts_time.load();
	return decoder->current_pts.load() + (double)elapsed / 1000000.0;
}

void ff_decoder_schedule_refresh(ff_decoder *decoder, int milliseconds)
{
	ff_timer_schedule(&decoder->refresh_timer, (uint64_t)milliseconds * 1000);
}

int ff_decoder_refresh_ms(double actual_delay)
{
	return (int)(actual_delay * 1000.0 + 0.5);
}

double ff_decoder_sync_delay(ff_clock *clock, double pts, double delay)
{
	double threshold = delay > 0.01 ? delay : 0.01;
	double diff = pts - ff_clock_get_time(clock);

	// Too far apart to be a drift: the frame keeps its own pace.
	if (std::fabs(diff) >= 10.0)
		return delay;
	if (diff <= -threshold)
		return 0.0;
	if (diff >= threshold)
		return 2.0 * delay;
	return delay;
}

// Gives the slot's frame to the client at its time and re-arms for the next.
static void present_frame(ff_decoder *decoder, ff_frame *slot, ff_clock *clock)
{
	int64_t now = ff_time_now();
	decoder->current_pts = slot->pts;
	decoder->current_pts_time = now;

	double delay = slot->pts - decoder->previous_pts;
	bool bad = false;
	if (decoder->first_frame) {
		bad = delay >= 1.0;
		decoder->first_frame = false;
		// The schedule starts with the first picture shown, not when the
		// decoder was made: the time spent opening is no lateness to be
		// made up by rushing the first pictures. It runs the lead ahead.
		decoder->timer_next_wake = (double)now / 1000000.0 - decoder->lead;
	}
	if (delay <= 0.0 || bad)
		delay = decoder->previous_pts_diff;

	decoder->previous_pts_diff = delay;
	decoder->previous_pts = slot->pts;

	if (clock->sync_type != decoder->natural_sync_type)
		delay = ff_decoder_sync_delay(clock, slot->pts, delay);

	decoder->timer_next_wake += delay;

	// Re-armed for the exact time the schedule says, and at once when it
	// is behind: rounding to milliseconds or waiting a minimum each time
	// would let a fast clip (120 fps) fall further behind with every picture.
	double actual_delay = decoder->timer_next_wake - ff_time_seconds();
	if (actual_delay < 0.0)
		actual_delay = 0.0;
	if (actual_delay > delay)
		actual_delay = delay;

	ff_clock_release(&clock);

	ff_callbacks_frame(decoder->callbacks, slot);

	ff_timer_schedule(&decoder->refresh_timer, (uint64_t)(actual_delay * 1000000.0));

	// The slot keeps its frame for its life; only the picture goes.
	av_frame_unref(slot->frame);
	ff_frame_queue_advance_read(&decoder->frame_queue);
}

static bool holding(ff_decoder *decoder)
{
	if (!decoder->hold)
		return false;
	std::lock_guard<std::mutex> lock(decoder->hold->mutex);
	return decoder->hold->held;
}

// Refresh timer thread: sleeps until the playback is released or the timer
// is being stopped. False when stopping.
static bool wait_for_release(ff_decoder *decoder)
{
	ff_hold *hold = decoder->hold;
	std::unique_lock<std::mutex> lock(hold->mutex);
	hold->cond.wait(lock, [&] { return !hold->held || decoder->refresh_timer.abort; });
	return !decoder->refresh_timer.abort;
}

// Shows a picture while playback is held: the first one, and each that
// follows within the lead. The first picture's clock is kept for the
// moment playback goes on.
static void cue_frame(ff_decoder *decoder, ff_frame *slot)
{
	if (decoder->first_frame) {
		decoder->cue_clock = ff_clock_transfer(&slot->clock);
		decoder->cue_first_pts = slot->pts;
	} else {
		ff_clock_release(&slot->clock);
		double diff = slot->pts - decoder->previous_pts;
		if (diff > 0.0 && diff < 1.0)
			decoder->previous_pts_diff = diff;
	}
	decoder->current_pts = slot->pts;
	decoder->previous_pts = slot->pts;
	decoder->first_frame = false;

	ff_callbacks_frame(decoder->callbacks, slot);

	av_frame_unref(slot->frame);
	ff_frame_queue_advance_read(&decoder->frame_queue);
}

// While held: the picture at the read position is shown at once too when it
// falls within the lead of the first.
static bool within_cue_lead(ff_decoder *decoder, const ff_frame *slot)
{
	return slot->pts >= decoder->previous_pts &&
	       slot->pts - decoder->cue_first_pts <= decoder->lead;
}

// Playback goes on: the clock starts (or is waited for) now, and the next
// picture follows the cued one by one frame interval from now.
static void resume_after_cue(ff_decoder *decoder)
{
	ff_clock *clock = decoder->cue_clock;
	decoder->cue_clock = nullptr;
	bool started =
	    ff_clock_start(clock, decoder->natural_sync_type, &decoder->refresh_timer.abort);
	ff_clock_release(&clock);
	decoder->cued = false;
	if (!started) {
		if (decoder->refresh_timer.abort) {
			av_log(nullptr, AV_LOG_INFO, "refresh timer aborted\n");
			return;
		}
		ff_decoder_schedule_refresh(decoder, 100);
		return;
	}

	// The cued pictures count as shown from the release on, the lead ahead
	// of their time: the next one is due one interval after the last cued.
	int64_t now = ff_time_now();
	double ahead = decoder->previous_pts - decoder->cue_first_pts;
	decoder->current_pts = decoder->cue_first_pts + decoder->lead;
	decoder->current_pts_time = now;
	decoder->timer_next_wake = (double)now / 1000000.0 - decoder->lead + ahead;
	double wait = ahead + decoder->previous_pts_diff - decoder->lead;
	ff_timer_schedule(&decoder->refresh_timer, wait > 0.0 ? (uint64_t)(wait * 1000000.0) : 0);
}

void ff_decoder_refresh(void *opaque)
{
	ff_decoder *decoder = (ff_decoder *)opaque;

	if (!decoder->stream) {
		ff_decoder_schedule_refresh(decoder, 100);
		return;
	}

	// The flags first: a frame the decode thread stored before it finished
	// is then seen in the fill count.
	bool eof = decoder->eof.load();
	bool finished = decoder->finished.load();
	int filled = decoder->frame_queue.size.load(std::memory_order_acquire);

	if (filled == 0) {
		if (eof && finished) {
			ff_callbacks_frame(decoder->callbacks, nullptr);
			decoder->refresh_timer.abort = true;
			av_log(nullptr, AV_LOG_INFO, "refresh timer stopping; eof\n");
			return;
		}
		ff_decoder_schedule_refresh(decoder, 1);
		return;
	}

	// A filled slot was allocated by the producer, so the peek finds it.
	ff_frame *slot = (ff_frame *)ff_frame_queue_peek_read(&decoder->frame_queue);
	bool cueing = decoder->first_frame || decoder->cue_clock;
	if (cueing && holding(decoder)) {
		bool cue = decoder->first_frame || within_cue_lead(decoder, slot);
		if (cue)
			cue_frame(decoder, slot);
		if (cue && decoder->lead > 0.0) {
			// Look at once for the next picture within the lead.
			ff_timer_schedule(&decoder->refresh_timer, 0);
			return;
		}
		// The thread sleeps here while held; free wakes it.
		decoder->cued = true;
		if (wait_for_release(decoder))
			resume_after_cue(decoder);
		return;
	}
	if (decoder->cue_clock) {
		// Released while still cueing: playback goes on from here.
		resume_after_cue(decoder);
		return;
	}
	ff_clock *clock = ff_clock_transfer(&slot->clock);

	if (!ff_clock_start(clock, decoder->natural_sync_type, &decoder->refresh_timer.abort)) {
		ff_clock_release(&clock);
		if (decoder->refresh_timer.abort) {
			av_log(nullptr, AV_LOG_INFO, "refresh timer aborted\n");
			return;
		}
		// The clock can never start: drop the frame unpresented.
		ff_decoder_schedule_refresh(decoder, 100);
		ff_frame_queue_advance_read(&decoder->frame_queue);
		return;
	}

	present_frame(decoder, slot, clock);
}

double ff_decoder_frame_pts(ff_decoder *decoder, AVFrame *frame)
{
	int64_t best = frame->best_effort_timestamp;
	double pts;

	if (best == AV_NOPTS_VALUE) {
		pts = decoder->predicted_pts;
	} else {
		if (best < decoder->start_pts) {
			if (decoder->first_frame) {
				best = decoder->start_pts;
			} else {
				av_log(nullptr, AV_LOG_WARNING,
				       "multiple pts < start_pts; setting start pts to 0 in %s\n",
				       input_name(decoder));
				decoder->start_pts = 0;
			}
		}
		pts = (double)(best - decoder->start_pts) * av_q2d(decoder->stream->time_base);
		decoder->predicted_pts = pts;
	}

	// The packet duration is in the packet time base, which is the
	// stream's (the codec context's own time base is no unit of it).
	double duration = (double)frame_duration(frame) * av_q2d(decoder->stream->time_base);
	decoder->predicted_pts += duration * (1.0 + frame->repeat_pict);

	return pts;
}

bool ff_decoder_set_skip_state(ff_decoder *decoder, int64_t start_time, int64_t pts)
{
	if (pts == AV_NOPTS_VALUE)
		return false;

	int64_t pts_us = av_rescale_q(pts, decoder->stream->time_base, AVRational{1, 1000000});
	int64_t lateness = (ff_time_now() - start_time) - pts_us;

	AVCodecContext *codec = decoder->codec;
	if (lateness > 500000) {
		codec->skip_frame = (enum AVDiscard)decoder->frame_drop;
		codec->skip_idct = (enum AVDiscard)decoder->frame_drop;
		codec->skip_loop_filter = (enum AVDiscard)decoder->frame_drop;
		return true;
	}

	codec->skip_frame = AVDISCARD_DEFAULT;
	codec->skip_idct = AVDISCARD_DEFAULT;
	codec->skip_loop_filter = AVDISCARD_DEFAULT;
	return false;
}
