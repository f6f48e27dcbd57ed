#include "ff-clock.h"
#include "ff-frame-queue.h"
#include "ff-owners.h"
#include "test_signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/mem.h>
#include <libavutil/time.h>
}

using namespace std::chrono_literals;

namespace {

// A ring initialised for one test and freed with it.
struct ring_holder {
	ff_frame_queue q{};
	counted_signal signal;
	bool ready = false;

	explicit ring_holder(int capacity)
	{
		ready = ff_frame_queue_init(&q, capacity, counted_signal::notify, &signal);
		EXPECT_TRUE(ready);
	}
	~ring_holder() { ff_frame_queue_free(&q); }
};

// Makes every av_malloc fail while alive.
struct allocation_failure {
	// The limit is global to FFmpeg in this process, so keep the scope down to the calls that
	// should fail.
	allocation_failure() { av_max_alloc(1); }
	~allocation_failure() { av_max_alloc(INT_MAX); }
};

// Gives the slot a small picture of its own: FFmpeg's buffer reference
// counts are invisible to ThreadSanitizer, so no buffer is shared.
void fill(ff_frame *slot, int number)
{
	ff_frame_ptr decoded(av_frame_alloc());
	decoded->format = AV_PIX_FMT_GRAY8;
	decoded->width = 16;
	decoded->height = 8;
	ASSERT_EQ(av_frame_get_buffer(decoded.get(), 0), 0);
	decoded->data[0][0] = (uint8_t)number;
	decoded->pts = number;
	av_frame_move_ref(slot->frame, decoded.get());
	slot->pts = number * 0.04;
}

} // namespace

class ff_frame_queue_capacity : public testing::TestWithParam<int> {};

TEST_P(ff_frame_queue_capacity, indices_wrap_and_each_slot_keeps_its_frame)
{
	const int capacity = GetParam();
	ring_holder r(capacity);
	ASSERT_TRUE(r.ready);

	std::vector<AVFrame *> frames(capacity);
	for (int round = 0; round < 3; round++) {
		SCOPED_TRACE(round);
		for (int i = 0; i < capacity; i++) {
			EXPECT_EQ(r.q.write_index, i);
			ff_frame *slot = ff_frame_queue_wait_write(&r.q); // room left: at once
			ASSERT_NE(slot, nullptr);
			ASSERT_NE(slot->frame, nullptr);
			if (round == 0)
				frames[i] = slot->frame;
			EXPECT_EQ(slot->frame, frames[i]) << "a slot's frame was made again";
			fill(slot, i);
			ff_frame_queue_push_write(&r.q);
			EXPECT_EQ(r.q.size.load(), i + 1);
		}
		EXPECT_EQ(r.q.write_index, 0);

		for (int i = 0; i < capacity; i++) {
			bool closed = true;
			ff_frame *slot = ff_frame_queue_peek_read(&r.q, &closed);
			ASSERT_NE(slot, nullptr);
			EXPECT_FALSE(closed);
			EXPECT_EQ(slot->frame, frames[i]);
			EXPECT_EQ(slot->frame->pts, i);
			av_frame_unref(slot->frame);
			ff_frame_queue_advance_read(&r.q);
			EXPECT_EQ(r.q.size.load(), capacity - i - 1);
		}
		EXPECT_EQ(r.q.read_index, 0);
	}
	// The reader never found the ring empty, so nobody was woken.
	EXPECT_EQ(r.signal.count(), 0);
}

// Capacity 1 wraps both indices on each step; 3 wraps them after the third.
INSTANTIATE_TEST_SUITE_P(capacities, ff_frame_queue_capacity, testing::Values(1, 3));

struct release_case {
	const char *name;
	int capacity;
	bool by_abort; // otherwise the consumer advances
};

void PrintTo(const release_case &c, std::ostream *os)
{
	*os << c.name;
}

class ff_frame_queue_full : public testing::TestWithParam<release_case> {};

TEST_P(ff_frame_queue_full, producer_waits_until_the_consumer_advances_or_abort)
{
	const release_case &c = GetParam();
	ring_holder r(c.capacity);
	ASSERT_TRUE(r.ready);

	for (int i = 0; i < c.capacity; i++) {
		ASSERT_NE(ff_frame_queue_wait_write(&r.q), nullptr);
		ff_frame_queue_push_write(&r.q);
	}
	std::atomic<bool> released{false};
	ff_frame *given = nullptr;
	std::thread producer([&] {
		given = ff_frame_queue_wait_write(&r.q); // full: blocks
		released = true;
	});

	std::this_thread::sleep_for(30ms);
	EXPECT_FALSE(released.load()) << "producer did not wait on a full ring";

	if (c.by_abort) {
		ff_frame_queue_abort(&r.q);
	} else {
		bool closed;
		ASSERT_NE(ff_frame_queue_peek_read(&r.q, &closed), nullptr);
		ff_frame_queue_advance_read(&r.q);
	}
	producer.join();
	EXPECT_TRUE(released.load());
	EXPECT_EQ(given == nullptr, c.by_abort);
	EXPECT_EQ(r.q.size.load(), c.by_abort ? c.capacity : c.capacity - 1);

	// An aborted ring never makes the producer wait again, full or not.
	if (c.by_abort) {
		int64_t begin = av_gettime_relative();
		EXPECT_EQ(ff_frame_queue_wait_write(&r.q), nullptr);
		EXPECT_LT(av_gettime_relative() - begin, 50000);
	}
}

INSTANTIATE_TEST_SUITE_P(cases, ff_frame_queue_full,
			 testing::Values(release_case{"capacity_1_advance", 1, false},
					 release_case{"capacity_1_abort", 1, true},
					 release_case{"capacity_3_advance", 3, false},
					 release_case{"capacity_3_abort", 3, true}),
			 [](const testing::TestParamInfo<release_case> &info) {
				 return info.param.name;
			 });

// The reader that found the ring empty is woken by the next push, once, and
// by the producer's close; a reader that did not look is not woken.
TEST(ff_frame_queue, an_empty_ring_wakes_its_reader_on_push_and_close)
{
	ring_holder r(2);
	ASSERT_TRUE(r.ready);
	bool closed = true;

	EXPECT_EQ(ff_frame_queue_peek_read(&r.q, &closed), nullptr);
	EXPECT_FALSE(closed);
	ASSERT_NE(ff_frame_queue_wait_write(&r.q), nullptr);
	ff_frame_queue_push_write(&r.q);
	EXPECT_EQ(r.signal.count(), 1);
	// Nobody waits now: the second push wakes nobody.
	ASSERT_NE(ff_frame_queue_wait_write(&r.q), nullptr);
	ff_frame_queue_push_write(&r.q);
	EXPECT_EQ(r.signal.count(), 1);

	for (int i = 0; i < 2; i++) {
		ASSERT_NE(ff_frame_queue_peek_read(&r.q, &closed), nullptr);
		ff_frame_queue_advance_read(&r.q);
	}
	EXPECT_EQ(ff_frame_queue_peek_read(&r.q, &closed), nullptr);
	ff_frame_queue_close(&r.q);
	EXPECT_EQ(r.signal.count(), 2);
	EXPECT_EQ(ff_frame_queue_peek_read(&r.q, &closed), nullptr);
	EXPECT_TRUE(closed);
	// A closed ring registers no reader: nothing more will come.
	ff_frame_queue_close(&r.q);
	EXPECT_EQ(r.signal.count(), 2);
}

// Decoded frames with clock references handed from a producer thread to a
// consumer that sleeps until the ring wakes it, as the decode and refresh
// threads do; ThreadSanitizer checks that the push publishes each slot.
TEST(ff_frame_queue, frames_and_clock_references_pass_between_threads_in_order)
{
	const int frames = 300;
	ring_holder r(3);
	ASSERT_TRUE(r.ready);
	ff_clock *clock = ff_clock_retain(ff_clock_create());

	std::thread producer([&] {
		for (int i = 0; i < frames; i++) {
			ff_frame *slot = ff_frame_queue_wait_write(&r.q);
			if (!slot)
				break;
			EXPECT_EQ(slot->frame->buf[0], nullptr) << "consumer left a picture behind";
			fill(slot, i);
			slot->clock = ff_clock_retain(clock);
			ff_frame_queue_push_write(&r.q);
		}
		ff_frame_queue_close(&r.q);
	});

	int presented = 0;
	for (;;) {
		int wakes = r.signal.count();
		bool closed = false;
		ff_frame *slot = ff_frame_queue_peek_read(&r.q, &closed);
		if (!slot) {
			if (closed)
				break;
			ASSERT_TRUE(r.signal.wait_beyond(wakes))
			    << "an empty ring's reader never woke";
			continue;
		}
		EXPECT_EQ(slot->frame->pts, presented);
		EXPECT_EQ(slot->frame->data[0][0], (uint8_t)presented);
		EXPECT_DOUBLE_EQ(slot->pts, presented * 0.04);
		EXPECT_EQ(slot->clock, clock);
		ff_clock_release(&slot->clock);
		av_frame_unref(slot->frame);
		ff_frame_queue_advance_read(&r.q);
		presented++;
	}
	producer.join();

	EXPECT_EQ(presented, frames);
	EXPECT_EQ(clock->retain_count.load(), 1);
	ff_clock_release(&clock);
}

TEST(ff_frame_queue, free_lets_go_of_the_pictures_and_clocks_still_held)
{
	ff_clock *clock = ff_clock_retain(ff_clock_create());
	{
		ring_holder r(2);
		ASSERT_TRUE(r.ready);
		for (int i = 0; i < 2; i++) {
			ff_frame *slot = ff_frame_queue_wait_write(&r.q);
			ASSERT_NE(slot, nullptr);
			fill(slot, i);
			slot->clock = ff_clock_retain(clock);
			ff_frame_queue_push_write(&r.q);
		}
		EXPECT_EQ(clock->retain_count.load(), 3);
	}
	// The pictures went with the ring (LeakSanitizer), and so did the
	// references.
	EXPECT_EQ(clock->retain_count.load(), 1);
	ff_clock_release(&clock);
}

TEST(ff_frame_queue, init_refuses_impossible_shapes_and_missing_memory)
{
	struct {
		const char *name;
		int capacity;
		bool no_memory;
	} cases[] = {
	    {"capacity 0", 0, false},
	    {"negative capacity", -2, false},
	    {"no memory for the frames", 2, true},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		ff_frame_queue q{};
		bool ok;
		if (c.no_memory) {
			allocation_failure no_memory;
			ok = ff_frame_queue_init(&q, c.capacity, nullptr, nullptr);
		} else {
			ok = ff_frame_queue_init(&q, c.capacity, nullptr, nullptr);
		}
		EXPECT_FALSE(ok);
		EXPECT_EQ(q.slots, nullptr);
		ff_frame_queue_free(&q); // harmless on a ring that failed
	}
}
