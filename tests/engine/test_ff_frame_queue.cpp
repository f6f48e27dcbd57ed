/*
 * Exercises a ring of reusable frame slots from both ends: a producer waits for room, peeks a slot
 * and pushes it, while a consumer peeks and advances. Peeking for writing makes an item the first
 * time a slot is used and hands the same memory back on later laps. The atomic size rises on push
 * and falls on advance, and a consumer polls it before reading. Freeing the ring leaves its items
 * alive, so ring_holder and the tests free them. Abort lets a producer out of a full ring, and
 * must precede a join on one that may be waiting.
 */
#include "ff-clock.h"
#include "ff-frame-queue.h"
#include "ff-owners.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/mem.h>
#include <libavutil/time.h>
}

namespace {

// A ring initialised for one test; its items are freed with it, as their
// owner would.
struct ring_holder {
	ff_frame_queue q{};
	bool ready = false;

	// A constructor cannot use a fatal assertion, so a failed init is kept in ready for the test
	// to stop on.
	ring_holder(int capacity, int item_size = (int)sizeof(ff_frame))
	{
		ready = ff_frame_queue_init(&q, item_size, capacity);
		EXPECT_TRUE(ready);
	}
	~ring_holder()
	{
		if (!ready)
			return;
		// Goes by capacity, not by size: an item stays in its slot after the consumer has advanced
		// past it. A slot never peeked for writing is still null.
		for (int i = 0; i < q.capacity; i++) {
			auto *item = (ff_frame *)q.slots[i];
			if (!item)
				continue;
			av_frame_free(&item->frame);
			if (item->clock)
				ff_clock_release(&item->clock);
			av_free(item);
		}
		ff_frame_queue_free(&q);
	}
};

// Makes every av_malloc fail while alive.
struct allocation_failure {
	// The limit is global to FFmpeg in this process, so keep the scope down to the calls that
	// should fail.
	allocation_failure() { av_max_alloc(1); }
	~allocation_failure() { av_max_alloc(INT_MAX); }
};

bool all_zero(const void *item, int size)
{
	auto *bytes = (const unsigned char *)item;
	for (int i = 0; i < size; i++)
		if (bytes[i])
			return false;
	return true;
}

} // namespace

class ff_frame_queue_capacity : public testing::TestWithParam<int> {};

TEST_P(ff_frame_queue_capacity, indices_wrap_and_items_are_made_once_per_index)
{
	const int capacity = GetParam();
	// Larger than ff_frame: AddressSanitizer checks the whole item exists.
	const int item_size = 100;
	ring_holder r(capacity, item_size);
	ASSERT_TRUE(r.ready);

	std::vector<void *> items(capacity);
	for (int round = 0; round < 3; round++) {
		SCOPED_TRACE(round);
		for (int i = 0; i < capacity; i++) {
			EXPECT_EQ(r.q.write_index, i);
			ff_frame_queue_wait_write(&r.q); // returns at once: room left
			auto *item = (unsigned char *)ff_frame_queue_peek_write(&r.q);
			ASSERT_NE(item, nullptr);
			if (round == 0) {
				EXPECT_TRUE(all_zero(item, item_size));
				items[i] = item;
			} else {
				// Round 1 expects a last byte of 0, which a fresh zeroed item would also have; the
				// pointer check here and round 2, which expects 1, are what prove reuse.
				EXPECT_EQ(item, items[i]);
				EXPECT_EQ(item[item_size - 1], (unsigned char)(round - 1))
				    << "reused item lost its contents";
			}
			// This byte lies past the fields of ff_frame, so ring_holder still sees null frame and
			// clock pointers when it frees the item.
			item[item_size - 1] = (unsigned char)round;
			ff_frame_queue_push_write(&r.q, item);
			EXPECT_EQ(r.q.size.load(), i + 1);
		}
		EXPECT_EQ(r.q.write_index, 0);

		for (int i = 0; i < capacity; i++) {
			EXPECT_EQ(r.q.read_index, i);
			EXPECT_EQ(ff_frame_queue_peek_read(&r.q), items[i]);
			ff_frame_queue_advance_read(&r.q);
			EXPECT_EQ(r.q.size.load(), capacity - i - 1);
		}
		EXPECT_EQ(r.q.read_index, 0);
	}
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

	std::atomic<bool> released{false};
	std::thread producer([&] {
		for (int i = 0; i < c.capacity; i++) {
			ff_frame_queue_wait_write(&r.q);
			ff_frame_queue_push_write(&r.q, ff_frame_queue_peek_write(&r.q));
		}
		ff_frame_queue_wait_write(&r.q); // full: blocks
		released = true;
	});

	int64_t deadline = av_gettime_relative() + 5000000;
	while (r.q.size.load() < c.capacity && av_gettime_relative() < deadline)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	ASSERT_EQ(r.q.size.load(), c.capacity);
	// Gives the producer time to reach its extra wait; without the pause released could be false
	// merely because it had not got there.
	std::this_thread::sleep_for(std::chrono::milliseconds(30));
	EXPECT_FALSE(released.load()) << "producer did not wait on a full ring";

	if (c.by_abort) {
		ff_frame_queue_abort(&r.q);
	} else {
		ff_frame_queue_peek_read(&r.q);
		ff_frame_queue_advance_read(&r.q);
	}
	producer.join();
	EXPECT_TRUE(released.load());
	// The producer pushes nothing after its last wait, so an advance on a ring of 3 leaves 2,
	// while an abort takes nothing out and leaves 3.
	EXPECT_EQ(r.q.size.load(), c.by_abort ? c.capacity : c.capacity - 1);

	// An aborted ring never makes the producer wait again, full or not.
	if (c.by_abort) {
		int64_t begin = av_gettime_relative();
		ff_frame_queue_wait_write(&r.q);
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

// Decoded frames with clock references handed from a producer thread to a
// consumer that only polls the fill level, as the decode and refresh
// threads do; ThreadSanitizer checks that size publishes each slot.
TEST(ff_frame_queue, frames_and_clock_references_pass_between_threads_in_order)
{
	const int frames = 300;
	ring_holder r(3);
	ASSERT_TRUE(r.ready);
	// A new clock starts with no references, so this retain is the test's own and keeps the clock
	// alive as the slots drop theirs.
	ff_clock *clock = ff_clock_retain(ff_clock_create());
	std::atomic<bool> stop{false};

	std::thread producer([&] {
		for (int i = 0; i < frames; i++) {
			ff_frame_queue_wait_write(&r.q);
			// An abort ends the wait even on a full ring, so this must be checked before a slot is
			// touched: it may still hold an unread frame.
			if (stop)
				break;
			auto *item = (ff_frame *)ff_frame_queue_peek_write(&r.q);
			if (!item) {
				ADD_FAILURE() << "no item";
				break;
			}
			// The slot's frame is made once and reused, as the decode
			// thread does; the consumer let the last picture go.
			if (!item->frame)
				item->frame = av_frame_alloc();
			ASSERT_NE(item->frame, nullptr);
			EXPECT_EQ(item->frame->buf[0], nullptr) << "consumer left a picture behind";

			// A picture of its own per slot: FFmpeg's buffer reference
			// counts are invisible to ThreadSanitizer, so no buffer is
			// shared between the threads.
			ff_frame_ptr decoded(av_frame_alloc());
			decoded->format = AV_PIX_FMT_GRAY8;
			decoded->width = 16;
			decoded->height = 8;
			EXPECT_EQ(av_frame_get_buffer(decoded.get(), 0), 0);
			decoded->data[0][0] = (uint8_t)i;
			decoded->pts = i;
			av_frame_move_ref(item->frame, decoded.get());
			item->clock = ff_clock_retain(clock);
			item->pts = i * 0.04;
			// Comes last: from here the consumer may read the slot.
			ff_frame_queue_push_write(&r.q, item);
		}
	});

	int presented = 0;
	int64_t deadline = av_gettime_relative() + 10000000;
	while (presented < frames && av_gettime_relative() < deadline) {
		if (r.q.size.load(std::memory_order_acquire) == 0) {
			std::this_thread::yield();
			continue;
		}
		auto *item = (ff_frame *)ff_frame_queue_peek_read(&r.q);
		if (!item || !item->frame) {
			ADD_FAILURE() << "filled slot without a frame";
			break;
		}
		EXPECT_EQ(item->frame->pts, presented);
		// The byte wraps, so frame 256 carries 0; pts tells the two apart.
		EXPECT_EQ(item->frame->data[0][0], (uint8_t)presented);
		EXPECT_DOUBLE_EQ(item->pts, presented * 0.04);
		EXPECT_EQ(item->clock, clock);
		// Both references go before the advance, since afterwards the producer may refill the
		// slot.
		ff_clock_release(&item->clock);
		av_frame_unref(item->frame);
		ff_frame_queue_advance_read(&r.q);
		presented++;
	}
	// Set before the abort, so that a producer woken by it sees stop and leaves.
	stop = true;
	ff_frame_queue_abort(&r.q);
	producer.join();

	EXPECT_EQ(presented, frames);
	EXPECT_EQ(clock->retain_count.load(), 1);
	ff_clock_release(&clock);
}

TEST(ff_frame_queue, free_leaves_the_items_to_their_owner)
{
	ff_frame_queue q{};
	ASSERT_TRUE(ff_frame_queue_init(&q, (int)sizeof(ff_frame), 2));
	auto *first = (ff_frame *)ff_frame_queue_peek_write(&q);
	ff_frame_queue_push_write(&q, first);
	auto *second = (ff_frame *)ff_frame_queue_peek_write(&q);
	ASSERT_NE(first, nullptr);
	ASSERT_NE(second, nullptr);

	// One slot has been pushed and the other merely made; neither item may go with the ring.
	ff_frame_queue_free(&q);
	EXPECT_EQ(q.slots, nullptr);
	// Still the owner's to use and free: AddressSanitizer reports a use
	// after free here if the ring had freed them.
	ff_bytes_ptr first_item((uint8_t *)first);
	ff_bytes_ptr second_item((uint8_t *)second);
	first->pts = 1.0;
	second->pts = 2.0;
}

TEST(ff_frame_queue, init_refuses_impossible_shapes_and_missing_memory)
{
	struct {
		const char *name;
		int item_size;
		int capacity;
		bool no_memory;
	} cases[] = {
	    {"capacity 0", (int)sizeof(ff_frame), 0, false},
	    {"negative capacity", (int)sizeof(ff_frame), -2, false},
	    {"item size 0", 0, 1, false},
	    {"no memory for the slots", (int)sizeof(ff_frame), 1, true},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		ff_frame_queue q{};
		bool ok;
		if (c.no_memory) {
			allocation_failure no_memory;
			ok = ff_frame_queue_init(&q, c.item_size, c.capacity);
		} else {
			ok = ff_frame_queue_init(&q, c.item_size, c.capacity);
		}
		EXPECT_FALSE(ok);
		EXPECT_EQ(q.slots, nullptr);
	}
}

TEST(ff_frame_queue, peek_without_memory_returns_none_and_retries_later)
{
	ring_holder r(1);
	ASSERT_TRUE(r.ready);
	{
		allocation_failure no_memory;
		EXPECT_EQ(ff_frame_queue_peek_write(&r.q), nullptr);
	}
	EXPECT_EQ(r.q.slots[0], nullptr);
	void *item = ff_frame_queue_peek_write(&r.q);
	ASSERT_NE(item, nullptr);
	// Nothing was pushed, yet the item comes back: reading does not look at size, so a consumer
	// has to check it first.
	EXPECT_EQ(ff_frame_queue_peek_read(&r.q), item);
}
