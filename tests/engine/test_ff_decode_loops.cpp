// The decode loops fed by hand: a decoder on a real codec context, with the
// test in the demuxer's place putting packets and the clock-reset packet
// into its queue.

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
// codec context, taking at most one frame per packet.
int reference_audio_frames(const clip_input &input, size_t from, size_t to)
{
	ff_codec_ptr owned_codec = open_reference_codec(input);
	AVCodecContext *codec = owned_codec.get();
	ff_frame_ptr owned_frame(av_frame_alloc());
	AVFrame *frame = owned_frame.get();
	int frames = 0;
	for (size_t i = from; i < to; i++) {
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

using playback::client;
using playback::ev_end;
using playback::ev_frame;
using playback::ev_frame_initialize;
using playback::event;

// A decoder on the clip's codec context, fed by the test, presenting to the
// shared recording client.
struct fed_decoder {
	clip_input input;
	ff_decoder *decoder = nullptr;
	playback::media kind;
	client recorder;
	ff_callbacks callbacks{};

	fed_decoder(const char *clip, AVMediaType type, ff_sync_type natural)
	    : input(fixtures::clip(clip), type),
	      kind(type == AVMEDIA_TYPE_AUDIO ? playback::audio : playback::video)
	{
		if (!input.ok())
			return;
		decoder = ff_decoder_init(input.codec.get(), input.stream, UINT32_MAX, 1);
		callbacks = recorder.callback_set(kind);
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
	void end_input() { ff_decoder_end_input(decoder); }

	bool wait_for(playback::event_kind what, size_t n, std::chrono::milliseconds timeout = 20s)
	{
		return recorder.wait_until(
		    [&](const std::vector<event> &events) {
			    return (size_t)playback::count_kind(events, kind, what) >= n;
		    },
		    timeout);
	}
	bool wait_for_frames(size_t n) { return wait_for(ev_frame, n); }
	// Waits until n frame slots have been filled.
	bool wait_for_fills(size_t n) { return wait_for(ev_frame_initialize, n); }
	bool wait_for_end() { return wait_for(ev_end, 1); }

	std::vector<event> seen() { return recorder.presented(kind); }

	// The clock of every slot filled, in order.
	std::vector<const ff_clock *> clocks()
	{
		std::vector<const ff_clock *> found;
		for (const event &e : recorder.of(kind, ev_frame_initialize))
			found.push_back(e.clock);
		return found;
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
std::vector<double> pts_of(const std::vector<event> &frames)
{
	std::vector<double> pts;
	for (const auto &f : frames)
		if (f.kind == ev_frame)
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

	d.end_input();
	ASSERT_TRUE(d.wait_for_end());

	std::vector<event> seen = d.seen();
	std::vector<double> pts = pts_of(seen);
	ASSERT_EQ((int)pts.size(), count); // the pictures held back for reordering too
	expect_one_pass(pts, 0, count, 30.0);
	EXPECT_EQ(seen.size(), pts.size() + 1);

	// The one slot kept its own frame for every picture, and let the last
	// picture go once it was presented.
	for (int i = 0; i < count; i++) {
		EXPECT_EQ(seen[i].slot_frame, seen[0].slot_frame) << "picture " << i;
		EXPECT_TRUE(seen[i].has_picture) << "picture " << i;
	}
	const ff_frame *slot = &d.decoder->frame_queue.slots[0];
	EXPECT_EQ(slot->frame, seen[0].slot_frame);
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
	for (const ff_clock *c : d.clocks())
		EXPECT_EQ(c, clock.clock);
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
	d.put_packets(0, 5);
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
	// gives (the codec may trim priming samples); the clock yields none.
	int expected = reference_audio_frames(d.input, 0, 5);
	EXPECT_GE(expected, 4);
	EXPECT_EQ(frames, expected);

	// The thread would give up the decoder's reference as it ends.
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
	EXPECT_EQ((int)pts.size(), reference_audio_frames(d.input, 0, count));
	for (size_t i = 1; i < pts.size(); i++)
		EXPECT_GT(pts[i], pts[i - 1]);
}

} // namespace
