#include "ff-decoder.h"
#include "ff-assert.h"
#include "ff-decode-loops.h"
#include "ff-log.h"
#include "ff-thread.h"
#include "ff-time.h"

#include <cmath>
#include <memory>
#include <new>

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

// Wakes every thread of the playback that waits on its sync; any thread,
// unlocked.
static void notify_sync(ff_playback_sync *sync)
{
	if (!sync)
		return;
	std::lock_guard<std::mutex> lock(sync->mutex);
	sync->cond.notify_all();
}

// The packet queue's room function: reading may go on.
static void packet_room(void *opaque)
{
	notify_sync(((ff_decoder *)opaque)->sync);
}

// The ring's ready function: a frame (or the ring's close) came for a
// refresh that found the ring empty.
static void frame_ready(void *opaque)
{
	ff_timer_schedule(&((ff_decoder *)opaque)->refresh_timer, 0);
}

ff_decoder::~ff_decoder()
{
	ff_timer_free(&refresh_timer);
	ff_thread_join(decoder_thread);
	if (cue_clock)
		ff_clock_release(&cue_clock);
	if (clock)
		ff_clock_release(&clock);
	ff_packet_queue_free(&packet_queue);
	ff_frame_queue_free(&frame_queue);
}

// The first picture has no previous one to measure its interval against:
// guess the stream's own frame interval, else 0.04 s. A wrong guess would
// hold every later picture back by the difference.
static double first_interval(const AVStream *stream)
{
	AVRational rate = stream->avg_frame_rate;
	if (rate.num > 0 && rate.den > 0) {
		double interval = av_q2d(av_inv_q(rate));
		if (interval > 0.0 && interval < 1.0)
			return interval;
	}
	return 0.04;
}

ff_decoder *ff_decoder_init(AVCodecContext *codec_context, AVStream *stream,
			    uint32_t packet_queue_size, int frame_queue_count)
{
	FF_ASSERT(codec_context != NULL);
	FF_ASSERT(stream != NULL);

	std::unique_ptr<ff_decoder> decoder(new (std::nothrow) ff_decoder{});
	if (!decoder)
		return nullptr;

	decoder->codec = codec_context;
	codec_context->opaque = decoder.get();
	decoder->stream = stream;
	decoder->timer_next_wake = ff_time_seconds();
	decoder->previous_pts_diff = first_interval(stream);
	decoder->current_pts_time = ff_time_now();
	decoder->first_frame = true;

	ff_decoder *self = decoder.get();
	if (!ff_packet_queue_init(&decoder->packet_queue, packet_queue_size, packet_room, self) ||
	    !ff_frame_queue_init(&decoder->frame_queue, frame_queue_count, frame_ready, self) ||
	    !ff_timer_init(&decoder->refresh_timer, ff_decoder_refresh, self))
		return nullptr;
	return decoder.release();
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
		ff_log(AV_LOG_ERROR, "no decoder found for type %d in %s\n",
		       (int)decoder->codec->codec_type, input_name(decoder));
		return false;
	}

	// The first refresh finds the ring empty and waits for its first frame.
	ff_timer_schedule(&decoder->refresh_timer, 0);
	return ff_thread_start(decoder->decoder_thread, name, [body, decoder] { body(decoder); });
}

// Wakes a refresh that waits for the release of a held playback or for its
// master's clock; it sees the timer's abort and gives up.
static void stop_waiting(ff_decoder *decoder)
{
	decoder->refresh_timer.abort = true;
	notify_sync(decoder->sync);

	ff_clock *clock = nullptr;
	{
		// Retained under the lock, woken outside it: no engine lock is
		// held while another is taken.
		std::lock_guard<std::mutex> lock(decoder->clock_wait_mutex);
		if (decoder->clock_waited)
			clock = ff_clock_retain(decoder->clock_waited);
	}
	if (clock) {
		ff_clock_wake(clock);
		ff_clock_release(&clock);
	}
}

void ff_decoder_free(ff_decoder *decoder)
{
	FF_ASSERT(decoder != NULL);

	decoder->abort = true;
	// Release a decode thread waiting for a free slot or for a packet.
	ff_frame_queue_abort(&decoder->frame_queue);
	ff_packet_queue_abort(&decoder->packet_queue);
	stop_waiting(decoder);
	ff_timer_free(&decoder->refresh_timer);
	ff_thread_join(decoder->decoder_thread);

	if (decoder->callbacks) {
		for (int i = 0; i < decoder->frame_queue.capacity; i++)
			ff_callbacks_frame_free(&decoder->frame_queue.slots[i], decoder->callbacks);
	}
	delete decoder;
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

void ff_decoder_end_input(ff_decoder *decoder)
{
	if (decoder)
		ff_packet_queue_wake(&decoder->packet_queue);
}

double ff_decoder_clock(void *opaque)
{
	ff_decoder *decoder = (ff_decoder *)opaque;
	int64_t elapsed = ff_time_now() - decoder->current_pts_time.load();
	return decoder->current_pts.load() + (double)elapsed / 1000000.0;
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

// The stream's presentation is over: its end call, once. Refresh timer
// thread only.
static void end_presentation(ff_decoder *decoder)
{
	ff_callbacks_frame(decoder->callbacks, nullptr);
	decoder->refresh_timer.abort = true;
	if (!decoder->sync)
		return;
	std::lock_guard<std::mutex> lock(decoder->sync->mutex);
	decoder->sync->presenting--;
	decoder->sync->cond.notify_all();
}

// The client said it wants no more frames: the end call follows at once,
// and the decode thread, no longer waiting for room, drops the rest.
static void stop_presenting(ff_decoder *decoder)
{
	decoder->stopped = true;
	ff_frame_queue_abort(&decoder->frame_queue);
	end_presentation(decoder);
}

// Gives the slot's frame to the client and the slot back to the decode
// thread. False when the client wants no more.
static bool deliver(ff_decoder *decoder, ff_frame *slot)
{
	bool go_on = ff_callbacks_frame(decoder->callbacks, slot);
	// The slot keeps its frame for its life; only the picture goes.
	av_frame_unref(slot->frame);
	ff_frame_queue_advance_read(&decoder->frame_queue);
	if (!go_on)
		stop_presenting(decoder);
	return go_on;
}

// Refresh timer thread: the master starts the clock, a slave sleeps until
// then (or until free wakes it).
static bool start_clock(ff_decoder *decoder, ff_clock *clock)
{
	const std::atomic<bool> *abort = &decoder->refresh_timer.abort;
	if (clock->sync_type == decoder->natural_sync_type || clock->started)
		return ff_clock_start(clock, decoder->natural_sync_type, abort);

	{
		std::lock_guard<std::mutex> lock(decoder->clock_wait_mutex);
		decoder->clock_waited = clock;
	}
	bool started = ff_clock_start(clock, decoder->natural_sync_type, abort);
	std::lock_guard<std::mutex> lock(decoder->clock_wait_mutex);
	decoder->clock_waited = nullptr;
	return started;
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
	// is behind: rounding or waiting a minimum each time would let a fast
	// clip (120 fps) fall further behind with every picture.
	double actual_delay = decoder->timer_next_wake - ff_time_seconds();
	if (actual_delay < 0.0)
		actual_delay = 0.0;
	if (actual_delay > delay)
		actual_delay = delay;

	ff_clock_release(&clock);

	if (deliver(decoder, slot))
		ff_timer_schedule(&decoder->refresh_timer, (uint64_t)(actual_delay * 1000000.0));
}

// Unpaced: each frame as soon as it is decoded, then at once the next.
static void present_unpaced(ff_decoder *decoder, ff_frame *slot)
{
	if (slot->clock)
		ff_clock_release(&slot->clock);
	decoder->current_pts = slot->pts;
	decoder->current_pts_time = ff_time_now();
	decoder->first_frame = false;
	if (deliver(decoder, slot))
		ff_timer_schedule(&decoder->refresh_timer, 0);
}

static bool holding(ff_decoder *decoder)
{
	if (!decoder->sync)
		return false;
	std::lock_guard<std::mutex> lock(decoder->sync->mutex);
	return decoder->sync->held;
}

// Refresh timer thread: sleeps until the playback is released or the timer
// is being stopped. False when stopping.
static bool wait_for_release(ff_decoder *decoder)
{
	ff_playback_sync *sync = decoder->sync;
	std::unique_lock<std::mutex> lock(sync->mutex);
	sync->cond.wait(lock, [&] { return !sync->held || decoder->refresh_timer.abort; });
	return !decoder->refresh_timer.abort;
}

// Shows a picture while playback is held: the first one, and each that
// follows within the lead. The first picture's clock is kept for the
// moment playback goes on. False when the client wants no more.
static bool cue_frame(ff_decoder *decoder, ff_frame *slot)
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
	return deliver(decoder, slot);
}

// While held: the picture at the read position is shown at once too when it
// falls within the lead of the first.
static bool within_cue_lead(ff_decoder *decoder, const ff_frame *slot)
{
	return slot->pts >= decoder->previous_pts &&
	       slot->pts - decoder->cue_first_pts <= decoder->lead;
}

// The clock can never start (its master is gone) or the timer is stopping.
// True when stopping: the frame stays for free to offer.
static bool clock_failed(ff_decoder *decoder)
{
	if (decoder->refresh_timer.abort) {
		ff_log(AV_LOG_INFO, "refresh timer aborted\n");
		return true;
	}
	// The frames go unpresented, one after the other, until the end.
	ff_timer_schedule(&decoder->refresh_timer, 0);
	return false;
}

// Playback goes on: the clock starts (or is waited for) now, and the next
// picture follows the cued one by one frame interval from now.
static void resume_after_cue(ff_decoder *decoder)
{
	ff_clock *clock = decoder->cue_clock;
	decoder->cue_clock = nullptr;
	bool started = start_clock(decoder, clock);
	ff_clock_release(&clock);
	if (!started) {
		clock_failed(decoder);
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

// A held playback's refresh: cues what it may show, then sleeps until the
// release.
static void refresh_held(ff_decoder *decoder, ff_frame *slot)
{
	bool cue = decoder->first_frame || within_cue_lead(decoder, slot);
	if (cue && !cue_frame(decoder, slot))
		return;
	if (cue && decoder->lead > 0.0) {
		// Look at once for the next picture within the lead.
		ff_timer_schedule(&decoder->refresh_timer, 0);
		return;
	}
	if (wait_for_release(decoder))
		resume_after_cue(decoder);
}

void ff_decoder_refresh(void *opaque)
{
	ff_decoder *decoder = (ff_decoder *)opaque;

	bool closed = false;
	ff_frame *slot = ff_frame_queue_peek_read(&decoder->frame_queue, &closed);
	if (!slot) {
		// Empty: the ring wakes this refresh when a frame comes.
		if (closed) {
			end_presentation(decoder);
			ff_log(AV_LOG_INFO, "refresh timer stopping; eof\n");
		}
		return;
	}
	if (decoder->unpaced) {
		present_unpaced(decoder, slot);
		return;
	}
	if ((decoder->first_frame || decoder->cue_clock) && holding(decoder)) {
		refresh_held(decoder, slot);
		return;
	}
	if (decoder->cue_clock) {
		// Released while still cueing: playback goes on from here.
		resume_after_cue(decoder);
		return;
	}

	ff_clock *clock = ff_clock_transfer(&slot->clock);
	if (!start_clock(decoder, clock)) {
		ff_clock_release(&clock);
		if (!clock_failed(decoder)) {
			av_frame_unref(slot->frame);
			ff_frame_queue_advance_read(&decoder->frame_queue);
		}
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
				ff_log(AV_LOG_WARNING,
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
