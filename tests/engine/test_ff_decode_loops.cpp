// The decode loops fed by hand: a decoder on a real codec context, with the
// test in the demuxer's place putting packets, clock-reset packets and
// flush markers into its queue.

#include "ff-decode-loops.h"
#include "ff-decoder.h"
#include "test_ff_demux_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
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

// The packets of a clip's first stream of one type, and an opened codec
// context for that stream.
struct clip_input {
	ff_input_ptr format;
	AVStream *stream = nullptr;
	ff_codec_ptr codec;
	std::vector<ff_packet_ptr> packets;

	clip_input(const std::string &path, AVMediaType type)
	{
		AVFormatContext *opened = nullptr;
		if (avformat_open_input(&opened, path.c_str(), nullptr, nullptr) < 0)
			return;
		format.reset(opened);
		if (avformat_find_stream_info(opened, nullptr) < 0)
			return;
		int index = av_find_best_stream(opened, type, -1, -1, nullptr, 0);
		if (index < 0)
			return;
		stream = opened->streams[index];

		codec.reset(avcodec_alloc_context3(nullptr));
		avcodec_parameters_to_context(codec.get(), stream->codecpar);
		codec->pkt_timebase = stream->time_base;
		if (avcodec_open2(codec.get(), avcodec_find_decoder(codec->codec_id), nullptr) < 0)
			codec.reset();

		ff_packet_ptr packet(av_packet_alloc());
		while (av_read_frame(opened, packet.get()) >= 0) {
			if (packet->stream_index == index)
				packets.emplace_back(av_packet_clone(packet.get()));
			av_packet_unref(packet.get());
		}
	}

	bool ok() const { return codec && !packets.empty(); }
};

// A plain decoder of the input's stream, to compare the engine with.
ff_codec_ptr open_reference_codec(const clip_input &input)
{
	ff_codec_ptr codec(avcodec_alloc_context3(nullptr));
	avcodec_parameters_to_context(codec.get(), input.stream->codecpar);
	codec->pkt_timebase = input.stream->time_base;
	EXPECT_EQ(avcodec_open2(codec.get(), avcodec_find_decoder(codec->codec_id), nullptr), 0);
	return codec;
}

// How many of the packets from..to yield a frame when decoded on a fresh
// codec context, taking at most one frame per packet; the codec is flushed
// before packet flush_at.
int reference_audio_frames(const clip_input &input, size_t from, size_t to, size_t flush_at)
{
	ff_codec_ptr owned_codec = open_reference_codec(input);
	AVCodecContext *codec = owned_codec.get();
	ff_frame_ptr owned_frame(av_frame_alloc());
	AVFrame *frame = owned_frame.get();
	int frames = 0;
	for (size_t i = from; i < to; i++) {
		if (i == flush_at)
			avcodec_flush_buffers(codec);
		while (avcodec_receive_frame(codec, frame) >= 0)
			av_frame_unref(frame);
		if (avcodec_send_packet(codec, input.packets[i].get()) >= 0 &&
		    avcodec_receive_frame(codec, frame) >= 0) {
			frames += frame->nb_samples > 0;
			av_frame_unref(frame);
		}
	}
	return frames;
}

struct seen_frame {
	bool has_frame;
	double pts;
	const AVFrame *frame; // the slot's
	bool has_picture;     // the slot's frame held a picture
};

// How many pictures the codec gives for all of the clip's packets before it
// is told that the stream has ended: those it holds back come only then.
int reference_pictures_before_drain(const clip_input &input)
{
	ff_codec_ptr owned_codec = open_reference_codec(input);
	AVCodecContext *codec = owned_codec.get();
	ff_frame_ptr owned_frame(av_frame_alloc());
	AVFrame *frame = owned_frame.get();
	int pictures = 0;
	for (const ff_packet_ptr &packet : input.packets) {
		avcodec_send_packet(codec, packet.get());
		while (avcodec_receive_frame(codec, frame) >= 0) {
			pictures++;
			av_frame_unref(frame);
		}
	}
	return pictures;
}

// A decoder on the clip's codec context, fed by the test.
struct fed_decoder {
	clip_input input;
	ff_decoder *decoder = nullptr;
	ff_callbacks callbacks{};

	std::mutex mutex;
	std::condition_variable changed;
	std::vector<seen_frame> frames;       // guarded by mutex
	std::vector<const ff_clock *> clocks; // frame_initialize, guarded by mutex

	fed_decoder(const char *clip, AVMediaType type, ff_sync_type natural)
	    : input(fixtures::clip(clip), type)
	{
		if (!input.ok())
			return;
		decoder = ff_decoder_init(input.codec.get(), input.stream, INT32_MAX, 1);
		ff_demuxer_set_callbacks(&callbacks, on_frame, nullptr, nullptr,
					 on_frame_initialize, nullptr, this);
		decoder->callbacks = &callbacks;
		decoder->natural_sync_type = natural;
	}

	~fed_decoder()
	{
		if (decoder)
			ff_decoder_free(decoder);
	}

	void put_packets(size_t from, size_t to)
	{
		for (size_t i = from; i < to && i < input.packets.size(); i++) {
			ff_packet packet{};
			ASSERT_EQ(av_packet_ref(&packet.base, input.packets[i].get()), 0);
			ASSERT_EQ(ff_packet_queue_put(&decoder->packet_queue, &packet), 1);
		}
	}
	void put_all() { put_packets(0, input.packets.size()); }

	void put_clock(ff_clock *clock)
	{
		ff_packet packet{};
		packet.clock = ff_clock_retain(clock);
		ASSERT_EQ(ff_packet_queue_put(&decoder->packet_queue, &packet), 1);
	}

	// What the demuxer does when it stops reading.
	void end_input()
	{
		decoder->eof = true;
		ff_packet_queue_wake(&decoder->packet_queue);
	}

	bool wait_for_frames(size_t n, std::chrono::milliseconds timeout = 20s)
	{
		std::unique_lock<std::mutex> lock(mutex);
		return changed.wait_for(lock, timeout, [&] { return frames.size() >= n; });
	}

	// Waits until n frame slots have been filled.
	bool wait_for_fills(size_t n, std::chrono::milliseconds timeout = 20s)
	{
		std::unique_lock<std::mutex> lock(mutex);
		return changed.wait_for(lock, timeout, [&] { return clocks.size() >= n; });
	}

	bool wait_for_end(std::chrono::milliseconds timeout = 20s)
	{
		std::unique_lock<std::mutex> lock(mutex);
		return changed.wait_for(
		    lock, timeout, [&] { return !frames.empty() && !frames.back().has_frame; });
	}

	std::vector<seen_frame> seen()
	{
		std::lock_guard<std::mutex> lock(mutex);
		return frames;
	}

	static bool on_frame(ff_frame *frame, void *opaque)
	{
		auto *self = (fed_decoder *)opaque;
		std::lock_guard<std::mutex> lock(self->mutex);
		if (frame)
			self->frames.push_back(
			    {true, frame->pts, frame->frame, frame->frame && frame->frame->buf[0]});
		else
			self->frames.push_back({false, 0.0, nullptr, false});
		self->changed.notify_all();
		return true;
	}

	static bool on_frame_initialize(ff_frame *frame, void *opaque)
	{
		auto *self = (fed_decoder *)opaque;
		std::lock_guard<std::mutex> lock(self->mutex);
		self->clocks.push_back(frame->clock);
		self->changed.notify_all();
		return true;
	}
};

struct owned_clock {
	ff_clock *clock;
	explicit owned_clock(ff_sync_type type)
	{
		clock = ff_clock_retain(ff_clock_create());
		clock->sync_type = type;
	}
	~owned_clock() { ff_clock_release(&clock); }
};

// Presentation times of the frames, without the end call.
std::vector<double> pts_of(const std::vector<seen_frame> &frames)
{
	std::vector<double> pts;
	for (const auto &f : frames)
		if (f.has_frame)
			pts.push_back(f.pts);
	return pts;
}

void expect_one_pass(const std::vector<double> &pts, size_t from, int count, double fps)
{
	ASSERT_GE(pts.size(), from + count);
	for (int i = 0; i < count; i++)
		EXPECT_NEAR(pts[from + i], i / fps, 1e-3) << "picture " << i << " of the pass";
}

TEST(DecodeLoops, EndOfInputWakesAWaitingThreadAndPlaysTheCodecOut)
{
	fed_decoder d("h264_bframes.mp4", AVMEDIA_TYPE_VIDEO, FF_SYNC_VIDEO_MASTER);
	ASSERT_NE(d.decoder, nullptr);
	int count = fixtures::ffprobe_count_frames(fixtures::clip("h264_bframes.mp4"));
	ASSERT_EQ(count, 60);

	owned_clock clock(FF_SYNC_VIDEO_MASTER);
	d.put_clock(clock.clock);
	d.put_all();
	ASSERT_TRUE(ff_decoder_start(d.decoder));

	// The thread takes every packet and waits in the queue for more: once
	// every picture the codec gives before the end has been presented, it
	// has nothing left to do but wait.
	const int before_drain = reference_pictures_before_drain(d.input);
	ASSERT_GT(before_drain, 0);
	ASSERT_LT(before_drain, count) << "the clip's codec holds no picture back";
	ASSERT_TRUE(d.wait_for_frames((size_t)before_drain));
	EXPECT_EQ(d.decoder->packet_queue.total_size.load(), 0u);
	EXPECT_EQ(d.seen().size(), (size_t)before_drain);
	EXPECT_FALSE(d.decoder->finished.load());

	d.end_input();
	ASSERT_TRUE(d.wait_for_end());
	EXPECT_TRUE(d.decoder->finished.load());

	std::vector<seen_frame> seen = d.seen();
	std::vector<double> pts = pts_of(seen);
	ASSERT_EQ((int)pts.size(), count); // the pictures held back for reordering too
	expect_one_pass(pts, 0, count, 30.0);
	EXPECT_EQ(seen.size(), pts.size() + 1);

	// The one slot kept its own frame for every picture, and let the last
	// picture go once it was presented.
	for (int i = 0; i < count; i++) {
		EXPECT_EQ(seen[i].frame, seen[0].frame) << "picture " << i;
		EXPECT_TRUE(seen[i].has_picture) << "picture " << i;
	}
	auto *slot = (const ff_frame *)d.decoder->frame_queue.slots[0];
	ASSERT_NE(slot, nullptr);
	EXPECT_EQ(slot->frame, seen[0].frame);
	EXPECT_EQ(slot->frame->buf[0], nullptr);
}

TEST(DecodeLoops, DataBeforeTheFirstClockIsReleasedUnplayed)
{
	fed_decoder d("ten_frames.mp4", AVMEDIA_TYPE_VIDEO, FF_SYNC_VIDEO_MASTER);
	ASSERT_NE(d.decoder, nullptr);
	ASSERT_TRUE(ff_decoder_start(d.decoder));

	d.put_all(); // no clock yet
	owned_clock clock(FF_SYNC_VIDEO_MASTER);
	d.put_clock(clock.clock);
	d.put_all();
	d.end_input();
	ASSERT_TRUE(d.wait_for_end());

	std::vector<double> pts = pts_of(d.seen());
	ASSERT_EQ(pts.size(), 10u);
	expect_one_pass(pts, 0, 10, 25.0);
	std::lock_guard<std::mutex> lock(d.mutex);
	for (const ff_clock *c : d.clocks)
		EXPECT_EQ(c, clock.clock);
}

TEST(DecodeLoops, ClockResetPlaysTheOldPeriodOutThenAdoptsTheNewClock)
{
	fed_decoder d("h264_bframes.mp4", AVMEDIA_TYPE_VIDEO, FF_SYNC_VIDEO_MASTER);
	ASSERT_NE(d.decoder, nullptr);
	owned_clock first(FF_SYNC_VIDEO_MASTER);
	owned_clock second(FF_SYNC_VIDEO_MASTER);

	d.put_clock(first.clock);
	d.put_all();
	d.put_clock(second.clock);
	d.put_all();
	d.end_input();
	ASSERT_TRUE(ff_decoder_start(d.decoder));
	ASSERT_TRUE(d.wait_for_end());

	std::vector<double> pts = pts_of(d.seen());
	ASSERT_EQ(pts.size(), 120u);
	expect_one_pass(pts, 0, 60, 30.0);
	expect_one_pass(pts, 60, 60, 30.0);

	std::lock_guard<std::mutex> lock(d.mutex);
	ASSERT_EQ(d.clocks.size(), 120u);
	for (size_t i = 0; i < 120; i++)
		EXPECT_EQ(d.clocks[i], i < 60 ? first.clock : second.clock) << "frame " << i;
	// Both clocks were started by their master, this decoder.
	EXPECT_NE(ff_clock_start_time(first.clock), AV_NOPTS_VALUE);
	EXPECT_NE(ff_clock_start_time(second.clock), AV_NOPTS_VALUE);
	// The decoder's own reference went when its thread ended.
	EXPECT_EQ(second.clock->retain_count.load(), 1);
}

TEST(DecodeLoops, FlushMarkerResetsTheCodecMidStream)
{
	fed_decoder d("h264_bframes.mp4", AVMEDIA_TYPE_VIDEO, FF_SYNC_VIDEO_MASTER);
	ASSERT_NE(d.decoder, nullptr);
	owned_clock clock(FF_SYNC_VIDEO_MASTER);

	d.put_clock(clock.clock);
	d.put_packets(0, 20);
	ASSERT_EQ(ff_packet_queue_put_flush(&d.decoder->packet_queue), 1);
	d.put_all();
	d.end_input();
	ASSERT_TRUE(ff_decoder_start(d.decoder));
	ASSERT_TRUE(d.wait_for_end());

	// What the codec held back of the first 20 packets is gone; the pass
	// after the marker is whole.
	std::vector<double> pts = pts_of(d.seen());
	ASSERT_GE(pts.size(), 60u);
	ASSERT_LT(pts.size(), 80u);
	expect_one_pass(pts, pts.size() - 60, 60, 30.0);
}

TEST(DecodeLoops, FreeWhileTheThreadWaitsForASlotStoresNothing)
{
	auto *d = new fed_decoder("h264_bframes.mp4", AVMEDIA_TYPE_VIDEO, FF_SYNC_VIDEO_MASTER);
	ASSERT_NE(d->decoder, nullptr);
	// A slave clock whose master never starts while the test holds it: the
	// refresh waits, the ring stays full, the decode thread blocks.
	owned_clock never(FF_SYNC_AUDIO_MASTER);
	d->put_clock(never.clock);
	d->put_all();
	ASSERT_TRUE(ff_decoder_start(d->decoder));
	// The slot is filled (the client is told before the push), then the
	// ring shows it full.
	ASSERT_TRUE(d->wait_for_fills(1));
	auto deadline = std::chrono::steady_clock::now() + 10s;
	while (d->decoder->frame_queue.size.load() < 1 &&
	       std::chrono::steady_clock::now() < deadline)
		std::this_thread::yield();
	EXPECT_EQ(d->decoder->frame_queue.size.load(), 1);
	EXPECT_TRUE(d->seen().empty());

	auto begin = std::chrono::steady_clock::now();
	delete d;
	EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
	EXPECT_EQ(never.clock->retain_count.load(), 1);
}

TEST(DecodeLoops, AudioPacketYieldsOneFrameTimedAndSized)
{
	fed_decoder d("audio_only.m4a", AVMEDIA_TYPE_AUDIO, FF_SYNC_AUDIO_MASTER);
	ASSERT_NE(d.decoder, nullptr);
	ff_decoder *decoder = d.decoder;
	owned_clock clock(FF_SYNC_AUDIO_MASTER);

	// Not started: the test runs the audio loop's steps itself.
	d.put_clock(clock.clock);
	d.put_packets(0, 3);
	ASSERT_EQ(ff_packet_queue_put_flush(&decoder->packet_queue), 1);
	d.put_packets(3, 5);
	d.end_input();

	ff_packet packet{};
	ff_frame_ptr owned_frame(av_frame_alloc());
	AVFrame *frame = owned_frame.get();
	bool complete = false;
	int frames = 0;
	int result;
	while ((result = decode_audio_frame(decoder, &packet, frame, &complete)) > 0) {
		EXPECT_TRUE(complete);
		EXPECT_EQ(decoder->clock, clock.clock);
		// One channel's bytes, whatever the channel count.
		EXPECT_EQ(result, av_get_bytes_per_sample((AVSampleFormat)frame->format) *
				      frame->nb_samples);
		frames++;
		av_frame_unref(frame);
		av_packet_unref(&packet.base);
	}
	EXPECT_EQ(result, 0);
	EXPECT_FALSE(complete);
	// At most one frame per packet, as a plain decode of the same packets
	// gives (the codec may trim priming samples); the marker and the clock
	// yield none.
	int expected = reference_audio_frames(d.input, 0, 5, 3);
	EXPECT_GE(expected, 4);
	EXPECT_EQ(frames, expected);

	// The thread would give up the decoder's reference as it ends.
	ff_clock_release(&decoder->clock);
}

TEST(DecodeLoops, LateAudioIsDroppedBeforeDecoding)
{
	fed_decoder d("audio_only.m4a", AVMEDIA_TYPE_AUDIO, FF_SYNC_AUDIO_MASTER);
	ASSERT_NE(d.decoder, nullptr);
	ff_decoder *decoder = d.decoder;

	// A clock that started 10 s ago: every packet of the clip is late.
	owned_clock clock(FF_SYNC_AUDIO_MASTER);
	{
		std::lock_guard<std::mutex> lock(clock.clock->mutex);
		clock.clock->start_time = av_gettime_relative() - 10000000;
		clock.clock->started = true;
	}
	decoder->clock = ff_clock_retain(clock.clock);

	ff_packet late{};
	ASSERT_EQ(av_packet_ref(&late.base, d.input.packets[5].get()), 0);
	ASSERT_GT(late.base.size, 0);
	drop_late_audio(decoder, &late);
	EXPECT_EQ(late.base.size, 0);

	// Without a timestamp a packet is never late.
	ff_packet untimed{};
	ASSERT_EQ(av_packet_ref(&untimed.base, d.input.packets[5].get()), 0);
	untimed.base.pts = AV_NOPTS_VALUE;
	drop_late_audio(decoder, &untimed);
	EXPECT_EQ(untimed.base.size, d.input.packets[5]->size);

	// Through the loop: nothing late is decoded.
	d.put_packets(0, d.input.packets.size());
	d.end_input();
	ff_frame_ptr frame(av_frame_alloc());
	bool complete = true;
	ff_packet taken{};
	EXPECT_EQ(decode_audio_frame(decoder, &taken, frame.get(), &complete), 0);
	EXPECT_FALSE(complete);
	EXPECT_EQ(decoder->packet_queue.total_size.load(), 0u);

	// A clock that has not started judges nothing late.
	owned_clock idle(FF_SYNC_AUDIO_MASTER);
	ff_clock_release(&decoder->clock);
	decoder->clock = ff_clock_retain(idle.clock);
	ff_packet on_time{};
	ASSERT_EQ(av_packet_ref(&on_time.base, d.input.packets[5].get()), 0);
	drop_late_audio(decoder, &on_time);
	EXPECT_EQ(on_time.base.size, d.input.packets[5]->size);

	av_packet_unref(&late.base);
	av_packet_unref(&untimed.base);
	av_packet_unref(&on_time.base);
	ff_clock_release(&decoder->clock);
}

TEST(DecodeLoops, AudioThreadPlaysEveryPacketAndEnds)
{
	fed_decoder d("audio_only.m4a", AVMEDIA_TYPE_AUDIO, FF_SYNC_AUDIO_MASTER);
	ASSERT_NE(d.decoder, nullptr);
	owned_clock clock(FF_SYNC_AUDIO_MASTER);
	d.put_clock(clock.clock);
	d.put_all();
	ASSERT_TRUE(ff_decoder_start(d.decoder));
	// The end comes while the thread is already playing.
	ASSERT_TRUE(d.wait_for_frames(1));
	d.end_input();
	ASSERT_TRUE(d.wait_for_end());

	std::vector<double> pts = pts_of(d.seen());
	size_t count = d.input.packets.size();
	EXPECT_EQ((int)pts.size(), reference_audio_frames(d.input, 0, count, count));
	for (size_t i = 1; i < pts.size(); i++)
		EXPECT_GT(pts[i], pts[i - 1]);
}

TEST(DecodeLoops, ShrinkPacketDropsLeadingBytes)
{
	ff_packet_ptr owned(av_packet_alloc());
	AVPacket *packet = owned.get();
	ASSERT_EQ(av_new_packet(packet, 10), 0);
	for (int i = 0; i < 10; i++)
		packet->data[i] = (uint8_t)i;

	shrink_packet(packet, 11); // more than it holds: unchanged
	EXPECT_EQ(packet->size, 10);
	EXPECT_EQ(packet->data[0], 0);

	shrink_packet(packet, 3);
	ASSERT_EQ(packet->size, 7);
	for (int i = 0; i < 7; i++)
		EXPECT_EQ(packet->data[i], i + 3);
	// FFmpeg's padding after the data is zero.
	for (int i = 7; i < 7 + AV_INPUT_BUFFER_PADDING_SIZE; i++)
		EXPECT_EQ(packet->data[i], 0);

	shrink_packet(packet, 7);
	EXPECT_EQ(packet->size, 0);
}

} // namespace
