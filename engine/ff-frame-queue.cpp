/*
 * Passes slots in ring order from a producer to a consumer, with size counting the slots the
 * consumer may read. The producer waits for a slot, fills it in place and pushes it; the consumer
 * peeks, uses the slot in place and advances, which makes room again. A producer facing a full
 * ring blocks on the condition variable, while a consumer facing an empty one returns at once and
 * is called back through ready.
 */
#include "ff-frame-queue.h"
#include "ff-assert.h"
#include "ff-clock.h"

#include <new>

extern "C" {
#include <libavutil/frame.h>
}

bool ff_frame_queue_init(ff_frame_queue *q, int capacity, ff_frame_queue_ready ready, void *opaque)
{
	FF_ASSERT(q != NULL);

	q->slots = nullptr;
	q->capacity = capacity;
	q->size = 0;
	q->write_index = 0;
	q->read_index = 0;
	q->abort = false;
	q->closed = false;
	q->reader_waiting = false;
	q->ready = ready;
	q->ready_opaque = opaque;

	// The index arithmetic divides by the capacity.
	if (capacity < 1)
		return false;

	// Zeroed slots let the free below run after a partial failure: frames not yet made are null,
	// which av_frame_free accepts.
	q->slots = new (std::nothrow) ff_frame[capacity]{};
	if (!q->slots)
		return false;
	for (int i = 0; i < capacity; i++) {
		q->slots[i].frame = av_frame_alloc();
		if (!q->slots[i].frame) {
			ff_frame_queue_free(q);
			return false;
		}
	}
	return true;
}

ff_frame *ff_frame_queue_wait_write(ff_frame_queue *q)
{
	FF_ASSERT(q != NULL);

	std::unique_lock<std::mutex> lock(q->mutex);
	q->cond.wait(lock, [q] { return q->size.load() < q->capacity || q->abort; });
	return q->abort ? nullptr : &q->slots[q->write_index];
}

// Wakes the reader if it found the ring empty; called unlocked.
static void wake_reader(ff_frame_queue *q, bool waiting)
{
	if (waiting && q->ready)
		q->ready(q->ready_opaque);
}

void ff_frame_queue_push_write(ff_frame_queue *q)
{
	FF_ASSERT(q != NULL);

	// Wraps at the end: with capacity 3 the index goes 0, 1, 2, 0.
	q->write_index = (q->write_index + 1) % q->capacity;

	bool waiting;
	{
		// The release publishes the slot's contents to the reader, which
		// may read size without the lock.
		std::lock_guard<std::mutex> lock(q->mutex);
		q->size.fetch_add(1, std::memory_order_release);
		// Taking and clearing the flag together gives one ready call per registration.
		waiting = q->reader_waiting;
		q->reader_waiting = false;
	}
	wake_reader(q, waiting);
}

void ff_frame_queue_close(ff_frame_queue *q)
{
	FF_ASSERT(q != NULL);

	bool waiting;
	{
		std::lock_guard<std::mutex> lock(q->mutex);
		q->closed = true;
		waiting = q->reader_waiting;
		q->reader_waiting = false;
	}
	wake_reader(q, waiting);
}

ff_frame *ff_frame_queue_peek_read(ff_frame_queue *q, bool *closed)
{
	FF_ASSERT(q != NULL);
	FF_ASSERT(closed != NULL);

	std::lock_guard<std::mutex> lock(q->mutex);
	*closed = q->closed;
	if (q->size.load(std::memory_order_acquire) > 0)
		return &q->slots[q->read_index];
	// Set under the lock that push and close take, so neither can slip in between the empty check
	// and the registration unnoticed.
	q->reader_waiting = !q->closed;
	return nullptr;
}

void ff_frame_queue_advance_read(ff_frame_queue *q)
{
	FF_ASSERT(q != NULL);

	q->read_index = (q->read_index + 1) % q->capacity;

	std::lock_guard<std::mutex> lock(q->mutex);
	q->size.fetch_sub(1, std::memory_order_release);
	q->cond.notify_one();
}

void ff_frame_queue_abort(ff_frame_queue *q)
{
	FF_ASSERT(q != NULL);

	std::lock_guard<std::mutex> lock(q->mutex);
	q->abort = true;
	q->cond.notify_all();
}

void ff_frame_queue_free(ff_frame_queue *q)
{
	FF_ASSERT(q != NULL);

	// This wakes a blocked producer but does not wait for it, so both sides must have stopped
	// using the slots before this call.
	ff_frame_queue_abort(q);
	if (!q->slots)
		return;
	for (int i = 0; i < q->capacity; i++) {
		ff_frame *slot = &q->slots[i];
		av_frame_free(&slot->frame);
		if (slot->clock)
			ff_clock_release(&slot->clock);
	}
	delete[] q->slots;
	q->slots = nullptr;
}
