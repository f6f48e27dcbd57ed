#include "ff-frame-queue.h"
#include "ff-assert.h"

extern "C" {
#include <libavutil/mem.h>
}

bool ff_frame_queue_init(ff_frame_queue *q, int item_size, int capacity)
{
	FF_ASSERT(q != NULL);

	q->slots = nullptr;
	q->item_size = item_size;
	q->capacity = capacity;
	q->size = 0;
	q->write_index = 0;
	q->read_index = 0;
	q->abort = false;

	// The index arithmetic divides by the capacity, and an item must have
	// room for something.
	if (capacity < 1 || item_size < 1)
		return false;

	q->slots = (void **)av_calloc((size_t)capacity, sizeof(*q->slots));
	return q->slots != nullptr;
}

void *ff_frame_queue_slot(ff_frame_queue *q, int index)
{
	FF_ASSERT(q != NULL);
	FF_ASSERT(index >= 0 && index < q->capacity);

	// Items are made on first use of an index and reused from then on; a
	// failed allocation leaves the slot empty so the next peek tries again.
	if (!q->slots[index])
		q->slots[index] = av_mallocz((size_t)q->item_size);
	return q->slots[index];
}

void *ff_frame_queue_peek_write(ff_frame_queue *q)
{
	FF_ASSERT(q != NULL);
	return ff_frame_queue_slot(q, q->write_index);
}

void *ff_frame_queue_peek_read(ff_frame_queue *q)
{
	FF_ASSERT(q != NULL);
	return ff_frame_queue_slot(q, q->read_index);
}

void ff_frame_queue_wait_write(ff_frame_queue *q)
{
	FF_ASSERT(q != NULL);

	std::unique_lock<std::mutex> lock(q->mutex);
	while (q->size.load(std::memory_order_relaxed) >= q->capacity && !q->abort)
		q->cond.wait(lock);
}

void ff_frame_queue_push_write(ff_frame_queue *q, void *item)
{
	FF_ASSERT(q != NULL);

	q->slots[q->write_index] = item;
	q->write_index = (q->write_index + 1) % q->capacity;

	// The release publishes the item's contents to the consumer, which
	// reads size without the lock.
	std::lock_guard<std::mutex> lock(q->mutex);
	q->size.fetch_add(1, std::memory_order_release);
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

	ff_frame_queue_abort(q);
	// The items belong to the ring's owner, which frees them first.
	av_freep(&q->slots);
}
