// The decoder core without decoding: timing rules, packet acceptance, and
// presentation of frames that the test itself stores in the frame ring.

#include "ff-decoder.h"
#include "test_ff_demux_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libavutil/time.h>
}

using namespace std::chrono_literals;
using playback::log_capture;

namespace {

using playback::client;
using playback::ev_end;
using playback::ev_frame;
using playback::ev_frame_free;
using playback::event;

// A decoder over a stream and codec context of the test's own, presenting
// to the shared recording client. Never started: the test plays the decode
// thread, and the presentation begins as ff_decoder_start begins it.
struct bare_decoder {
	ff_input_ptr format;
	AVStream *stream = nullptr;
	ff_codec_ptr codec;
	ff_decoder *decoder = nullptr;
	client recorder;
	ff_callbacks callbacks{};

	explicit bare_decoder(int slots = 1, AVMediaType type = AVMEDIA_TYPE_VIDEO,
			      AVRational time_base = {1, 1000})
	{
		format.reset(avformat_alloc_context());
		stream = avformat_new_stream(format.get(), nullptr);
		stream->time_base = time_base;
		codec.reset(avcodec_alloc_context3(nullptr));
		codec->codec_type = type;
		decoder = ff_decoder_init(codec.get(), stream, 1000, slots);
		callbacks = recorder.callback_set(playback::video);
		if (decoder) {
			decoder->callbacks = &callbacks;
			decoder->natural_sync_type = FF_SYNC_VIDEO_MASTER;
			ff_timer_schedule(&decoder->refresh_timer, 0);
		}
	}

	~bare_decoder()
	{
		if (decoder)
			ff_decoder_free(decoder);
	}

	// Stores a small picture with a reference to clock, as the decode
	// thread does.
	void store(double pts, ff_clock *clock)
	{
		ff_frame *slot = ff_frame_queue_wait_write(&decoder->frame_queue);
		ASSERT_NE(slot, nullptr);
		// A frame dropped unpresented stays until its slot is filled again.
		av_frame_unref(slot->frame);
		slot->frame->format = AV_PIX_FMT_GRAY8;
		slot->frame->width = 2;
		slot->frame->height = 2;
		ASSERT_EQ(av_frame_get_buffer(slot->frame, 0), 0);
		if (slot->clock)
			ff_clock_release(&slot->clock);
		slot->clock = ff_clock_retain(clock);
		slot->pts = pts;
		ff_frame_queue_push_write(&decoder->frame_queue);
	}

	// The (absent) decode thread is done: nothing more comes.
	void finish() { ff_frame_queue_close(&decoder->frame_queue); }

	bool wait_for(size_t calls, std::chrono::milliseconds timeout = 10s)
	{
		return recorder.wait_until(
		    [&](const std::vector<event> &events) {
			    return (size_t)(playback::count_kind(events, playback::video,
								 ev_frame) +
					    playback::count_kind(events, playback::video,
								 ev_end)) >= calls;
		    },
		    timeout);
	}

	std::vector<event> seen() { return recorder.presented(playback::video); }

	// Frees the decoder; every one of its slots must have been offered to
	// frame_free, holding a picture or not.
	void free_expecting_slots(size_t slots, bool with_pictures)
	{
		ff_decoder_free(decoder);
		decoder = nullptr;
		std::vector<event> freed = recorder.of(playback::video, ev_frame_free);
		ASSERT_EQ(freed.size(), slots);
		for (const event &e : freed)
			EXPECT_EQ(e.slot_empty, !with_pictures);
	}
};

// A clock whose master time is a number the test sets.
double fixed_time(void *opaque)
{
	return *(double *)opaque;
}

struct clock_holder {
	ff_clock *clock;
	double master_time = 0.0;

	explicit clock_holder(ff_sync_type type)
	{
		clock = ff_clock_retain(ff_clock_create());
		clock->sync_type = type;
		clock->sync_clock = fixed_time;
		clock->opaque = &master_time;
	}
	~clock_holder()
	{
		if (clock)
			ff_clock_release(&clock);
	}
};

TEST(DecoderTiming, SyncDelayCorrectsAgainstTheMaster)
{
	struct row {
		double delay;
		double diff; // frame pts minus master time
		double expected;
	};
	const row rows[] = {
	    {0.04, -0.05, 0.0},    // behind: shown at once
	    {0.04, 0.05, 0.08},    // ahead: waits twice as long
	    {0.04, 0.03, 0.04},    // within the threshold
	    {0.04, -0.03, 0.04},   // within the threshold
	    {0.04, -12.0, 0.04},   // too far off to correct
	    {0.04, 10.0, 0.04},    // 10 s counts as too far
	    {0.005, 0.008, 0.005}, // the threshold is at least 0.01
	    {0.005, 0.011, 0.01},  {0.005, -0.01, 0.0},
	};
	clock_holder master(FF_SYNC_AUDIO_MASTER);
	for (const row &r : rows) {
		SCOPED_TRACE(testing::Message() << "delay " << r.delay << " diff " << r.diff);
		master.master_time = 100.0;
		double pts = 100.0 + r.diff;
		EXPECT_NEAR(ff_decoder_sync_delay(master.clock, pts, r.delay), r.expected, 1e-12);
	}
}

TEST(DecoderTiming, FramePtsFollowsStartPtsAndPredicts)
{
	bare_decoder d;
	ASSERT_NE(d.decoder, nullptr);
	ff_decoder *decoder = d.decoder;
	decoder->start_pts = 1000; // stream time base 1/1000

	ff_frame_ptr owned(av_frame_alloc());
	AVFrame *frame = owned.get();
	frame->best_effort_timestamp = 3000;
#if LIBAVUTIL_VERSION_INT >= AV_VERSION_INT(58, 2, 100)
	frame->duration = 20;
#else
	frame->pkt_duration = 20;
#endif
	frame->repeat_pict = 1;

	EXPECT_DOUBLE_EQ(ff_decoder_frame_pts(decoder, frame), 2.0);
	// The duration counts once plus once per repeat: 2.0 + 2 x 0.02.
	EXPECT_NEAR(decoder->predicted_pts, 2.04, 1e-9);

	// Without a timestamp the prediction is used and advanced.
	frame->best_effort_timestamp = AV_NOPTS_VALUE;
	frame->repeat_pict = 0;
	EXPECT_NEAR(ff_decoder_frame_pts(decoder, frame), 2.04, 1e-9);
	EXPECT_NEAR(decoder->predicted_pts, 2.06, 1e-9);

	// Below the start before the first presentation: pinned to 0, quietly.
	log_capture::get().clear();
	frame->best_effort_timestamp = 500;
	EXPECT_DOUBLE_EQ(ff_decoder_frame_pts(decoder, frame), 0.0);
	EXPECT_EQ(decoder->start_pts, 1000);
	EXPECT_EQ(log_capture::get().count("multiple pts < start_pts"), 0);

	// After it: one warning, and everything is timed against 0 from then on.
	decoder->first_frame = false;
	EXPECT_DOUBLE_EQ(ff_decoder_frame_pts(decoder, frame), 0.5);
	EXPECT_EQ(decoder->start_pts, 0);
	EXPECT_EQ(log_capture::get().count("multiple pts < start_pts; setting start pts to 0",
					   AV_LOG_WARNING),
		  1);
}

TEST(DecoderPackets, FullnessAndAcceptance)
{
	bare_decoder d; // a byte limit of 1000
	ASSERT_NE(d.decoder, nullptr);
	ff_decoder *decoder = d.decoder;

	ff_packet none{};
	EXPECT_FALSE(ff_decoder_accept_packet(nullptr, &none));

	// Another stream's packet stays the caller's.
	ff_packet other{};
	ASSERT_EQ(av_new_packet(&other.base, 100), 0);
	other.base.stream_index = d.stream->index + 1;
	EXPECT_FALSE(ff_decoder_accept_packet(decoder, &other));
	EXPECT_NE(other.base.data, nullptr);
	EXPECT_EQ(decoder->packet_queue.total_size.load(), 0u);
	av_packet_unref(&other.base);

	// Exactly the limit is not full; one byte more is.
	ff_packet own{};
	ASSERT_EQ(av_new_packet(&own.base, 1000), 0);
	own.base.stream_index = d.stream->index;
	EXPECT_TRUE(ff_decoder_accept_packet(decoder, &own));
	EXPECT_EQ(decoder->packet_queue.total_size.load(), 1000u);
	EXPECT_FALSE(ff_packet_queue_full(&decoder->packet_queue));

	ff_packet one{};
	ASSERT_EQ(av_new_packet(&one.base, 1), 0);
	one.base.stream_index = d.stream->index;
	EXPECT_TRUE(ff_decoder_accept_packet(decoder, &one));
	EXPECT_TRUE(ff_packet_queue_full(&decoder->packet_queue));
	// The queued packets are given up when the decoder is freed (LSan).
}

TEST(DecoderLifecycle, StartRefusesStreamsThatAreNeitherAudioNorVideo)
{
	log_capture::get().clear();
	bare_decoder d(1, AVMEDIA_TYPE_SUBTITLE);
	ASSERT_NE(d.decoder, nullptr);
	EXPECT_FALSE(ff_decoder_start(d.decoder));
	EXPECT_FALSE(d.decoder->decoder_thread.joinable());
	EXPECT_EQ(log_capture::get().count("no decoder found for type 3", AV_LOG_ERROR), 1);
}

TEST(DecoderLifecycle, FreeOffersEverySlotOfANeverStartedDecoder)
{
	bare_decoder d(3);
	ASSERT_NE(d.decoder, nullptr);
	d.free_expecting_slots(3, false);
	EXPECT_TRUE(d.seen().empty());
}

TEST(DecoderLifecycle, FreeReleasesFramesStillInTheRing)
{
	bare_decoder d(2);
	ASSERT_NE(d.decoder, nullptr);
	// A slave of a master that never starts: nothing is presented while
	// the test holds a second reference.
	clock_holder orphan(FF_SYNC_AUDIO_MASTER);
	d.store(0.0, orphan.clock);
	d.store(0.04, orphan.clock);
	std::this_thread::sleep_for(50ms);
	EXPECT_TRUE(d.seen().empty());
	EXPECT_EQ(orphan.clock->retain_count.load(), 3);

	// Both slots were offered with their pictures, then their frames and
	// clock references went.
	d.free_expecting_slots(2, true);
	EXPECT_EQ(orphan.clock->retain_count.load(), 1);
}

// Frames stored with the given presentation times are shown in order, each
// after the previous by the interval the pacing rules give, and then the end
// is told exactly once.
TEST(DecoderPresentation, PacesFramesByTheirTimesAndEndsOnce)
{
	struct row {
		const char *name;
		std::vector<double> pts;
		// Expected interval before each frame after the first, in seconds.
		std::vector<double> intervals;
	};
	const row rows[] = {
	    // The first frame's interval is the default 0.04; then each frame
	    // waits the difference that led up to the previous one.
	    {"steps of 0.1", {0.0, 0.1, 0.2, 0.3}, {0.04, 0.1, 0.1}},
	    // A first frame 1 s or more in is no interval: 0.04 again.
	    {"late first frame", {2.5, 2.6, 2.7}, {0.04, 0.1}},
	    // Equal times repeat the previous interval.
	    {"equal times", {0.0, 0.15, 0.15, 0.3}, {0.04, 0.15, 0.15}},
	};

	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		log_capture::get().clear();
		bare_decoder d(1);
		ASSERT_NE(d.decoder, nullptr);
		clock_holder clock(FF_SYNC_VIDEO_MASTER); // the decoder is its master

		for (double pts : r.pts)
			d.store(pts, clock.clock);
		d.finish();
		ASSERT_TRUE(d.wait_for(r.pts.size() + 1));
		std::this_thread::sleep_for(50ms);

		std::vector<event> seen = d.seen();
		ASSERT_EQ(seen.size(), r.pts.size() + 1);
		for (size_t i = 0; i < r.pts.size(); i++) {
			EXPECT_EQ(seen[i].kind, ev_frame);
			EXPECT_DOUBLE_EQ(seen[i].pts, r.pts[i]);
		}
		EXPECT_EQ(seen.back().kind, ev_end);
		for (size_t i = 1; i < r.pts.size(); i++) {
			double interval = (double)(seen[i].wall - seen[i - 1].wall) / 1e6;
			EXPECT_GT(interval, r.intervals[i - 1] * 0.7) << "before frame " << i;
			EXPECT_LT(interval, r.intervals[i - 1] + 0.15) << "before frame " << i;
		}
		EXPECT_EQ(log_capture::get().count("refresh timer stopping; eof"), 1);
		// The master started its clock with the first frame.
		EXPECT_TRUE(clock.clock->started.load());
	}
}

TEST(DecoderPresentation, FirstFrameIsShownAsSoonAsItIsStored)
{
	// The ring's push wakes the presentation waiting for its first frame.
	int prompt = 0;
	for (int round = 0; round < 5; round++) {
		bare_decoder d;
		ASSERT_NE(d.decoder, nullptr);
		clock_holder clock(FF_SYNC_VIDEO_MASTER);
		std::this_thread::sleep_for(5ms);
		ASSERT_TRUE(ff_decoder_start(d.decoder)); // its thread waits for packets
		int64_t stored = av_gettime_relative();
		d.store(0.0, clock.clock);
		ASSERT_TRUE(d.wait_for(1));
		prompt += d.seen()[0].wall - stored < 5000;
	}
	EXPECT_GE(prompt, 4);
}

TEST(DecoderPresentation, EndWaitsForTheDecodeThread)
{
	bare_decoder d;
	ASSERT_NE(d.decoder, nullptr);
	// The input has ended, but the decode thread has not closed the ring.
	ff_decoder_end_input(d.decoder);
	EXPECT_FALSE(d.wait_for(1, 100ms));
	d.finish();
	ASSERT_TRUE(d.wait_for(1));
	EXPECT_EQ(d.seen()[0].kind, ev_end);
}

TEST(DecoderPresentation, SlaveDropsAFrameWhoseMasterCanNeverStart)
{
	log_capture::get().clear();
	bare_decoder d;
	ASSERT_NE(d.decoder, nullptr);
	{
		// The slot's reference becomes the only one.
		clock_holder orphan(FF_SYNC_AUDIO_MASTER);
		d.store(0.0, orphan.clock);
	}
	// Dropped unpresented: the ring empties without a frame call.
	for (int i = 0; i < 200 && d.decoder->frame_queue.size.load() > 0; i++)
		std::this_thread::sleep_for(5ms);
	EXPECT_EQ(d.decoder->frame_queue.size.load(), 0);
	EXPECT_TRUE(d.seen().empty());
	EXPECT_EQ(log_capture::get().count("could not start slave clock", AV_LOG_ERROR), 1);

	// The next frame, on a clock its master has started, is shown.
	clock_holder running(FF_SYNC_AUDIO_MASTER);
	const std::atomic<bool> no_abort{false};
	ASSERT_TRUE(ff_clock_start(running.clock, FF_SYNC_AUDIO_MASTER, &no_abort));
	running.master_time = 0.0;
	d.store(0.0, running.clock);
	d.finish();
	ASSERT_TRUE(d.wait_for(2));
	std::vector<event> seen = d.seen();
	EXPECT_EQ(seen[0].kind, ev_frame);
	EXPECT_EQ(seen[1].kind, ev_end);
}

TEST(DecoderPresentation, SlaveWaitingForItsMasterGivesUpOnFree)
{
	log_capture::get().clear();
	auto *d = new bare_decoder;
	ASSERT_NE(d->decoder, nullptr);
	clock_holder never(FF_SYNC_AUDIO_MASTER);
	d->store(0.0, never.clock);
	std::this_thread::sleep_for(50ms);

	auto begin = std::chrono::steady_clock::now();
	delete d;
	EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
	EXPECT_EQ(log_capture::get().count("refresh timer aborted"), 1);
	EXPECT_EQ(never.clock->retain_count.load(), 1);
}

} // namespace
