/*
 * A linked-list FIFO: packets join at the tail and leave at the head, under a mutex that also
 * guards the abort and ended flags, while a condition variable holds a blocking consumer. A byte
 * total changes in step with the list and decides both fullness and when the room callback fires.
 * Init must come before the other calls; free empties the list but leaves the flags as they were.
 */
#include "ff-packet-queue.h"
#include "ff-assert.h"
#include "ff-clock.h"

extern "C" {
#include <libavutil/mem.h>
}

bool ff_packet_queue_init(ff_packet_queue *q, uint32_t limit, ff_packet_queue_room room,
			  void *opaque)
{
	FF_ASSERT(q != NULL);

	q->first_packet = nullptr;
	q->last_packet = nullptr;
	q->total_size = 0;
	q->abort = false;
	q->ended = false;
	q->limit = limit;
	q->room = room;
	q->room_opaque = opaque;
	return true;
}

int ff_packet_queue_put(ff_packet_queue *q, ff_packet *packet)
{
	FF_ASSERT(q != NULL);
	FF_ASSERT(packet != NULL);

	// Allocated before anything is moved, so a failure leaves the caller's packet and clock
	// untouched. The memory is uninitialised, which is fine because av_packet_move_ref overwrites
	// its destination.
	ff_packet_node *node = (ff_packet_node *)av_malloc(sizeof(*node));
	if (!node)
		return -1;

	av_packet_move_ref(&node->packet.base, &packet->base);
	node->packet.clock = packet->clock;
	packet->clock = nullptr;
	node->next = nullptr;

	std::lock_guard<std::mutex> lock(q->mutex);
	if (q->last_packet)
		q->last_packet->next = node;
	else
		q->first_packet = node;
	q->last_packet = node;
	q->total_size.fetch_add((uint32_t)node->packet.base.size, std::memory_order_relaxed);
	q->cond.notify_one();
	return 1;
}

// Takes the first node, or none; *made_room tells whether that brought a
// full queue back to its limit. Called with the mutex held.
static ff_packet_node *pop_node(ff_packet_queue *q, bool *made_room)
{
	ff_packet_node *node = q->first_packet;
	if (!node)
		return nullptr;
	q->first_packet = node->next;
	if (!q->first_packet)
		q->last_packet = nullptr;

	// Only a crossing counts. With a limit of 100 bytes, taking 30 from 120 leaves 90 and reports
	// room; going from 150 to 120 or from 90 to 60 does not.
	uint32_t before = q->total_size.load(std::memory_order_relaxed);
	uint32_t after = before - (uint32_t)node->packet.base.size;
	q->total_size.store(after, std::memory_order_relaxed);
	*made_room = before > q->limit && after <= q->limit;
	return node;
}

int ff_packet_queue_get(ff_packet_queue *q, ff_packet *packet, bool block)
{
	FF_ASSERT(q != NULL);
	FF_ASSERT(packet != NULL);

	bool made_room = false;
	ff_packet_node *node;
	{
		std::unique_lock<std::mutex> lock(q->mutex);
		q->cond.wait(lock,
			     [&] { return q->first_packet || !block || q->abort || q->ended; });
		if (!q->first_packet && block && q->abort)
			return -1;
		node = pop_node(q, &made_room);
	}
	if (!node)
		return 0;

	*packet = node->packet;
	// The struct copy carried the buffer and clock references to the caller, so only the node's
	// own memory goes. An unref here would release what the caller now holds.
	av_free(node);
	if (made_room && q->room)
		q->room(q->room_opaque);
	return 1;
}

bool ff_packet_queue_full(const ff_packet_queue *q)
{
	FF_ASSERT(q != NULL);
	return q->total_size.load(std::memory_order_relaxed) > q->limit;
}

void ff_packet_queue_abort(ff_packet_queue *q)
{
	FF_ASSERT(q != NULL);

	std::lock_guard<std::mutex> lock(q->mutex);
	// Changed under the mutex, so a consumer between testing its condition and falling asleep
	// cannot miss the notification.
	q->abort = true;
	q->cond.notify_all();
}

void ff_packet_queue_free(ff_packet_queue *q)
{
	FF_ASSERT(q != NULL);

	ff_packet_node *node;
	{
		// Taken whole under the lock and let go outside it: releasing a
		// clock may take the clock's lock.
		std::lock_guard<std::mutex> lock(q->mutex);
		node = q->first_packet;
		q->first_packet = nullptr;
		q->last_packet = nullptr;
		q->total_size = 0;
	}
	while (node) {
		ff_packet_node *next = node->next;
		av_packet_unref(&node->packet.base);
		if (node->packet.clock)
			ff_clock_release(&node->packet.clock);
		av_free(node);
		node = next;
	}
}

void ff_packet_queue_wake(ff_packet_queue *q)
{
	FF_ASSERT(q != NULL);

	std::lock_guard<std::mutex> lock(q->mutex);
	q->ended = true;
	q->cond.notify_all();
}
