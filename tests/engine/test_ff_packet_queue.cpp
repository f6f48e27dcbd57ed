#include "ff-clock.h"
#include "ff-owners.h"
#include "ff-packet-queue.h"
#include "fixtures.h"
#include "test_signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <climits>
#include <cstring>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/mem.h>
#include <libavutil/time.h>
}

namespace {

// A queue initialised for one test and freed after it.
struct queue_holder {
	ff_packet_queue q{};
	queue_holder() { EXPECT_TRUE(ff_packet_queue_init(&q)); }
	~queue_holder() { ff_packet_queue_free(&q); }
};

// A reference-counted packet whose payload starts with its sequence number.
ff_packet data_packet(int size, uint32_t sequence = 0)
{
	ff_packet packet{};
	EXPECT_EQ(av_new_packet(&packet.base, size), 0);
	std::memset(packet.base.data, 0xab, (size_t)size);
	// Payloads under four bytes have no room for the number; sequence_of must not be called on
	// them.
	if (size >= (int)sizeof(sequence))
		std::memcpy(packet.base.data, &sequence, sizeof(sequence));
	return packet;
}

// An empty packet carrying one reference to clock.
ff_packet clock_reset_packet(ff_clock *clock)
{
	ff_packet packet{};
	packet.clock = ff_clock_retain(clock);
	return packet;
}

uint32_t sequence_of(const ff_packet &packet)
{
	// Copied out bytewise, as the payload need not be aligned for a uint32_t. The packet must hold
	// data: a control record has no number to read.
	uint32_t sequence;
	std::memcpy(&sequence, packet.base.data, sizeof(sequence));
	return sequence;
}

// Looks at what a record can own, not at timestamps: ff_packet{} has a pts of 0, while one emptied
// by a put has AV_NOPTS_VALUE.
bool is_blank(const ff_packet &packet)
{
	return !packet.base.buf && !packet.base.data && packet.base.size == 0 &&
	       packet.base.side_data_elems == 0 && packet.clock == nullptr;
}

// Makes every av_malloc fail while alive.
struct allocation_failure {
	// Also stops data_packet from working, so packets have to be made before one of these is
	// alive.
	allocation_failure() { av_max_alloc(1); }
	~allocation_failure() { av_max_alloc(INT_MAX); }
};

} // namespace

TEST(ff_packet_queue, put_moves_the_packet_in_and_get_hands_it_back)
{
	queue_holder h;
	ff_packet packet = data_packet(100, 7);
	const uint8_t *data = packet.base.data;
	const AVBufferRef *buf = packet.base.buf;

	ASSERT_EQ(ff_packet_queue_put(&h.q, &packet), 1);
	EXPECT_TRUE(is_blank(packet)) << "put must leave the caller's record blank";
	EXPECT_EQ(packet.base.pts, AV_NOPTS_VALUE);
	EXPECT_EQ(h.q.total_size.load(), 100u);
	EXPECT_NE(h.q.first_packet, nullptr);
	EXPECT_EQ(h.q.first_packet, h.q.last_packet);

	ff_packet out{};
	ASSERT_EQ(ff_packet_queue_get(&h.q, &out, false), 1);
	// The same buffer reference, not a copy of the payload.
	EXPECT_EQ(out.base.data, data);
	EXPECT_EQ(out.base.buf, buf);
	EXPECT_EQ(out.base.size, 100);
	EXPECT_EQ(sequence_of(out), 7u);
	EXPECT_EQ(h.q.first_packet, nullptr);
	EXPECT_EQ(h.q.last_packet, nullptr);
	EXPECT_EQ(h.q.total_size.load(), 0u);

	av_packet_unref(&out.base);
}

TEST(ff_packet_queue, control_records_travel_in_order_with_the_data)
{
	queue_holder h;
	ff_clock *clock = ff_clock_create();

	enum kind { data, reset };
	const std::vector<std::pair<kind, int>> sequence = {
	    {reset, 0}, {data, 40}, {data, 8}, {reset, 0}, {data, 16},
	};

	uint32_t total = 0;
	for (size_t i = 0; i < sequence.size(); i++) {
		auto [type, size] = sequence[i];
		ff_packet packet =
		    type == reset ? clock_reset_packet(clock) : data_packet(size, (uint32_t)i);
		ASSERT_EQ(ff_packet_queue_put(&h.q, &packet), 1);
		// Buffer and clock reference both went into the queue.
		EXPECT_TRUE(is_blank(packet)) << "record " << i;
		total += (uint32_t)size;
		EXPECT_EQ(h.q.total_size.load(), total);
	}
	EXPECT_EQ(clock->retain_count.load(), 2);

	for (size_t i = 0; i < sequence.size(); i++) {
		auto [type, size] = sequence[i];
		ff_packet out{};
		ASSERT_EQ(ff_packet_queue_get(&h.q, &out, true), 1) << "record " << i;
		EXPECT_EQ(out.clock, type == reset ? clock : nullptr) << "record " << i;
		EXPECT_EQ(out.base.size, size) << "record " << i;
		if (type == data) {
			EXPECT_EQ(sequence_of(out), (uint32_t)i);
		}
		if (out.clock)
			ff_clock_release(&out.clock);
		av_packet_unref(&out.base);
	}

	ff_packet out{};
	EXPECT_EQ(ff_packet_queue_get(&h.q, &out, false), 0);
	// The two clock-reset packets held the only references.
}

struct get_case {
	const char *name;
	int queued;   // data packets queued before the gets
	bool aborted; // queue aborted before the gets
	bool block;   // the gets' block argument
	std::vector<int> results;
	bool ended = false; // the producer told its end before the gets
};

void PrintTo(const get_case &c, std::ostream *os)
{
	*os << c.name;
}

class ff_packet_queue_get_results : public testing::TestWithParam<get_case> {};

TEST_P(ff_packet_queue_get_results, returns_without_waiting)
{
	const get_case &c = GetParam();
	queue_holder h;
	for (int i = 0; i < c.queued; i++) {
		ff_packet packet = data_packet(10, (uint32_t)i);
		ASSERT_EQ(ff_packet_queue_put(&h.q, &packet), 1);
	}
	if (c.aborted)
		ff_packet_queue_abort(&h.q);
	if (c.ended)
		ff_packet_queue_wake(&h.q);

	int64_t begin = av_gettime_relative();
	std::vector<int> results;
	uint32_t next = 0;
	for (size_t i = 0; i < c.results.size(); i++) {
		ff_packet out{};
		int result = ff_packet_queue_get(&h.q, &out, c.block);
		results.push_back(result);
		if (result == 1) {
			EXPECT_EQ(sequence_of(out), next++);
			av_packet_unref(&out.base);
		}
	}
	EXPECT_EQ(results, c.results);
	EXPECT_LT(av_gettime_relative() - begin, 50000);
}

INSTANTIATE_TEST_SUITE_P(
    cases, ff_packet_queue_get_results,
    testing::Values(get_case{"empty_not_blocking", 0, false, false, {0}},
		    get_case{"empty_aborted_not_blocking", 0, true, false, {0}},
		    get_case{"empty_aborted_blocking", 0, true, true, {-1, -1}},
		    get_case{"filled_not_blocking", 2, false, false, {1, 1, 0}},
		    get_case{"filled_aborted_blocking", 2, true, true, {1, 1, -1}},
		    get_case{"filled_aborted_not_blocking", 2, true, false, {1, 1, 0}},
		    get_case{"ended_blocking", 2, false, true, {1, 1, 0, 0}, true},
		    get_case{"ended_aborted_blocking", 0, true, true, {-1}, true}),
    [](const testing::TestParamInfo<get_case> &info) { return info.param.name; });

TEST(ff_packet_queue, blocked_get_is_released_by_abort_a_put_or_the_end)
{
	enum release { by_abort, by_put, by_end };
	for (release how : {by_abort, by_put, by_end}) {
		SCOPED_TRACE(how == by_abort ? "abort" : how == by_put ? "put" : "end");
		queue_holder h;
		std::atomic<bool> returned{false};
		int result = 0;
		ff_packet out{};

		std::thread consumer([&] {
			result = ff_packet_queue_get(&h.q, &out, true);
			returned = true;
		});
		std::this_thread::sleep_for(std::chrono::milliseconds(30));
		EXPECT_FALSE(returned.load()) << "get did not block on an empty queue";

		ff_packet packet = data_packet(32, 5);
		if (how == by_abort)
			ff_packet_queue_abort(&h.q);
		else if (how == by_end)
			ff_packet_queue_wake(&h.q);
		else
			ASSERT_EQ(ff_packet_queue_put(&h.q, &packet), 1);
		consumer.join();

		EXPECT_EQ(result, how == by_abort ? -1 : how == by_end ? 0 : 1);
		if (how == by_put) {
			EXPECT_EQ(sequence_of(out), 5u);
			av_packet_unref(&out.base);
		}
		av_packet_unref(&packet.base);
	}
}

TEST(ff_packet_queue, put_after_abort_is_queued_and_released_by_free)
{
	queue_holder h;
	ff_packet_queue_abort(&h.q);
	ff_packet packet = data_packet(64);
	EXPECT_EQ(ff_packet_queue_put(&h.q, &packet), 1);
	EXPECT_EQ(h.q.total_size.load(), 64u);
	// Left in the queue: free gives it up (LeakSanitizer checks).
}

TEST(ff_packet_queue, free_gives_up_everything_still_queued)
{
	ff_clock *dropped = ff_clock_create();
	ff_clock *kept = ff_clock_retain(ff_clock_create());
	{
		queue_holder h;
		ff_packet resets[] = {clock_reset_packet(dropped), clock_reset_packet(kept)};
		for (auto &reset : resets)
			ASSERT_EQ(ff_packet_queue_put(&h.q, &reset), 1);
		for (int i = 0; i < 5; i++) {
			ff_packet packet = data_packet(1000);
			ASSERT_EQ(ff_packet_queue_put(&h.q, &packet), 1);
		}
		EXPECT_EQ(kept->retain_count.load(), 2);
	}
	// Buffers and the clock whose only reference was queued are freed with
	// the queue (LeakSanitizer fails the test otherwise); the other clock
	// lost the queue's reference.
	EXPECT_EQ(kept->retain_count.load(), 1);
	ff_clock_release(&kept);
}

TEST(ff_packet_queue, failed_put_leaves_the_packet_and_its_clock_with_the_caller)
{
	queue_holder h;
	ff_clock *clock = ff_clock_retain(ff_clock_create());
	ff_packet reset = clock_reset_packet(clock);
	ff_packet packet = data_packet(100, 3);
	const uint8_t *data = packet.base.data;

	{
		allocation_failure no_memory;
		EXPECT_EQ(ff_packet_queue_put(&h.q, &packet), -1);
		EXPECT_EQ(ff_packet_queue_put(&h.q, &reset), -1);
	}
	EXPECT_EQ(h.q.total_size.load(), 0u);
	EXPECT_EQ(h.q.first_packet, nullptr);
	EXPECT_EQ(packet.base.data, data);
	EXPECT_EQ(packet.base.size, 100);
	EXPECT_EQ(reset.clock, clock);
	EXPECT_EQ(clock->retain_count.load(), 2);

	// Once memory is back the same records go through.
	ASSERT_EQ(ff_packet_queue_put(&h.q, &packet), 1);
	ASSERT_EQ(ff_packet_queue_put(&h.q, &reset), 1);
	EXPECT_EQ(h.q.total_size.load(), 100u);
	ff_clock_release(&clock);
}

// One producer and one consumer as in playback, with the fill level polled
// without the lock meanwhile; ThreadSanitizer watches the handover.
TEST(ff_packet_queue, producer_and_consumer_threads_keep_order_and_byte_count)
{
	queue_holder h;
	const uint32_t packets = 3000;
	ff_clock *clock = ff_clock_retain(ff_clock_create());
	std::atomic<bool> done{false};
	uint32_t expected_bytes = 0;
	for (uint32_t i = 0; i < packets; i++)
		expected_bytes += 4 + i % 61;

	std::thread producer([&] {
		for (uint32_t i = 0; i < packets; i++) {
			if (i % 500 == 0) {
				ff_packet reset = clock_reset_packet(clock);
				EXPECT_EQ(ff_packet_queue_put(&h.q, &reset), 1);
			}
			ff_packet packet = data_packet((int)(4 + i % 61), i);
			EXPECT_EQ(ff_packet_queue_put(&h.q, &packet), 1);
		}
	});
	std::thread fullness([&] {
		while (!done) {
			EXPECT_LE(h.q.total_size.load(), expected_bytes);
			std::this_thread::yield();
		}
	});

	uint32_t next = 0, resets = 0, bytes = 0;
	ff_packet out{};
	while (next < packets && ff_packet_queue_get(&h.q, &out, true) == 1) {
		if (out.clock) {
			EXPECT_EQ(next % 500, 0u);
			resets++;
			ff_clock_release(&out.clock);
		} else {
			EXPECT_EQ(sequence_of(out), next);
			bytes += (uint32_t)out.base.size;
			next++;
		}
		av_packet_unref(&out.base);
	}
	done = true;
	producer.join();
	fullness.join();

	EXPECT_EQ(next, packets);
	EXPECT_EQ(resets, packets / 500);
	EXPECT_EQ(bytes, expected_bytes);
	EXPECT_EQ(ff_packet_queue_get(&h.q, &out, false), 0);
	EXPECT_EQ(h.q.total_size.load(), 0u);
	EXPECT_EQ(clock->retain_count.load(), 1);
	ff_clock_release(&clock);
}

// Full is more than the limit; the get that brings a full queue back to its
// limit, and only that one, calls room.
TEST(ff_packet_queue, room_is_told_once_when_a_full_queue_is_back_at_its_limit)
{
	counted_signal signal;
	ff_packet_queue q{};
	ASSERT_TRUE(ff_packet_queue_init(&q, 100, counted_signal::notify, &signal));
	const int sizes[] = {60, 40, 30, 20};
	for (int size : sizes) {
		ff_packet packet = data_packet(size);
		ASSERT_EQ(ff_packet_queue_put(&q, &packet), 1);
	}
	EXPECT_TRUE(ff_packet_queue_full(&q));                  // 150 bytes
	const bool full_after[] = {false, false, false, false}; // 90, 50, 20, 0
	const int calls_after[] = {1, 1, 1, 1};
	for (int i = 0; i < 4; i++) {
		ff_packet out{};
		ASSERT_EQ(ff_packet_queue_get(&q, &out, false), 1);
		av_packet_unref(&out.base);
		EXPECT_EQ(ff_packet_queue_full(&q), full_after[i]) << "get " << i;
		EXPECT_EQ(signal.count(), calls_after[i]) << "get " << i;
	}
	// Exactly the limit is not full.
	ff_packet exact = data_packet(100);
	ASSERT_EQ(ff_packet_queue_put(&q, &exact), 1);
	EXPECT_FALSE(ff_packet_queue_full(&q));
	ff_packet_queue_free(&q);
}

// Back-pressure between threads: the producer sleeps while the queue is full
// and is woken by the consumer's get, never by a timer; every packet
// arrives in order and the producer never puts into a full queue.
TEST(ff_packet_queue, a_producer_waiting_for_room_is_woken_by_the_get)
{
	counted_signal signal;
	ff_packet_queue q{};
	ASSERT_TRUE(ff_packet_queue_init(&q, 256, counted_signal::notify, &signal));
	const uint32_t packets = 2000;
	std::atomic<int> waits{0};

	std::thread producer([&] {
		for (uint32_t i = 0; i < packets; i++) {
			std::unique_lock<std::mutex> lock(signal.mutex);
			if (ff_packet_queue_full(&q))
				waits++;
			bool woken = signal.cond.wait_for(lock, std::chrono::seconds(10), [&] {
				return !ff_packet_queue_full(&q);
			});
			lock.unlock();
			EXPECT_TRUE(woken) << "the producer was never told of room";
			ff_packet packet = data_packet(64, i);
			EXPECT_EQ(ff_packet_queue_put(&q, &packet), 1);
		}
		ff_packet_queue_wake(&q);
	});

	// The consumer starts once the producer sleeps on a full queue.
	while (waits.load() == 0)
		std::this_thread::yield();
	uint32_t next = 0;
	ff_packet out{};
	while (ff_packet_queue_get(&q, &out, true) == 1) {
		EXPECT_EQ(sequence_of(out), next++);
		EXPECT_LE(q.total_size.load(), 256u + 64u);
		av_packet_unref(&out.base);
	}
	producer.join();
	EXPECT_EQ(next, packets);
	// Each wait ended with a room call.
	EXPECT_GE(signal.count(), waits.load());
	ff_packet_queue_free(&q);
}

// A real clip's video packets through the queue between a demuxing thread and
// a decoding one: payloads, timestamps and side data survive the moves, so
// the decoder yields every picture the clip has.
TEST(ff_packet_queue, demuxed_packets_decode_to_every_picture_after_the_queue)
{
	const std::string path = fixtures::clip("h264_bframes.mp4");
	const int expected_pictures = fixtures::ffprobe_count_frames(path);
	ASSERT_GT(expected_pictures, 0);

	AVFormatContext *opened = nullptr;
	ASSERT_EQ(avformat_open_input(&opened, path.c_str(), nullptr, nullptr), 0);
	ff_input_ptr owned_format(opened);
	AVFormatContext *format = owned_format.get();
	ASSERT_GE(avformat_find_stream_info(format, nullptr), 0);
	int stream = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
	ASSERT_GE(stream, 0);

	const AVCodecParameters *par = format->streams[stream]->codecpar;
	ff_codec_ptr owned_codec(avcodec_alloc_context3(avcodec_find_decoder(par->codec_id)));
	AVCodecContext *codec = owned_codec.get();
	ASSERT_NE(codec, nullptr);
	ASSERT_GE(avcodec_parameters_to_context(codec, par), 0);
	ASSERT_EQ(avcodec_open2(codec, nullptr, nullptr), 0);

	queue_holder h;
	ff_clock *clock = ff_clock_create();
	uint64_t bytes_put = 0;

	std::thread demuxer([&] {
		ff_packet reset = clock_reset_packet(clock);
		EXPECT_EQ(ff_packet_queue_put(&h.q, &reset), 1);

		ff_packet packet{};
		while (av_read_frame(format, &packet.base) >= 0) {
			if (packet.base.stream_index != stream) {
				av_packet_unref(&packet.base);
				continue;
			}
			bytes_put += (uint64_t)packet.base.size;
			EXPECT_EQ(ff_packet_queue_put(&h.q, &packet), 1);
			EXPECT_TRUE(is_blank(packet));
		}
		// The end of the input, as the demuxer tells it.
		ff_packet_queue_wake(&h.q);
	});

	ff_frame_ptr owned_frame(av_frame_alloc());
	AVFrame *frame = owned_frame.get();
	int pictures = 0;
	uint64_t bytes_got = 0;
	ff_clock *current = nullptr;
	auto receive = [&] {
		while (avcodec_receive_frame(codec, frame) == 0) {
			pictures++;
			av_frame_unref(frame);
		}
	};

	ff_packet packet{};
	while (ff_packet_queue_get(&h.q, &packet, true) == 1) {
		if (packet.clock) {
			EXPECT_EQ(current, nullptr);
			current = ff_clock_transfer(&packet.clock);
		} else {
			EXPECT_NE(current, nullptr) << "data before the clock-reset packet";
			bytes_got += (uint64_t)packet.base.size;
			EXPECT_EQ(avcodec_send_packet(codec, &packet.base), 0);
			receive();
		}
		av_packet_unref(&packet.base);
	}
	avcodec_send_packet(codec, nullptr);
	receive();
	demuxer.join();

	EXPECT_EQ(pictures, expected_pictures);
	EXPECT_EQ(bytes_got, bytes_put);
	EXPECT_EQ(h.q.total_size.load(), 0u);
	if (current)
		ff_clock_release(&current);
}
