/*
 * Keeps packets in a singly linked list under one mutex. Each put makes its node before locking
 * and appends it at the tail, and a get unlinks the head, so control records keep their place
 * among the data. A blocking get sleeps on the condition variable until a put, an abort or a wake.
 * The total of data bytes is kept in an atomic so that it can be read without the lock. Init must
 * come before any other call.
 */
#include "ff-packet-queue.h"
#include "ff-assert.h"
#include "ff-clock.h"

#include <cstring>

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/mem.h>
}

// The flush marker's identity: its data pointer, never compared as text.
static const char flush_text[] = "FLUSH";

// FFmpeg's default packet fields, no buffer (what av_init_packet used to
// give, without the deprecated call).
static void packet_set_defaults(AVPacket *packet)
{
	std::memset(packet, 0, sizeof(*packet));
	packet->pts = AV_NOPTS_VALUE;
	packet->dts = AV_NOPTS_VALUE;
	packet->pos = -1;
	packet->time_base = av_make_q(0, 1);
}

bool ff_packet_queue_init(ff_packet_queue *q)
{
	FF_ASSERT(q != NULL);

	q->first_packet = nullptr;
	q->last_packet = nullptr;
	q->count = 0;
	q->total_size = 0;
	q->abort = false;
	q->ended = false;

	packet_set_defaults(&q->flush_packet.base);
	q->flush_packet.base.data = (uint8_t *)flush_text;
	q->flush_packet.clock = nullptr;
	return true;
}

// Takes over a node filled outside the lock.
static void queue_append(ff_packet_queue *q, ff_packet_node *node)
{
	std::lock_guard<std::mutex> lock(q->mutex);

	if (q->last_packet)
		q->last_packet->next = node;
	else
		q->first_packet = node;
	q->last_packet = node;

	q->count++;
	// The flush marker has size 0, so it raises count but not the byte total: packets of 1000 and
	// 500 bytes plus a marker give count 3 and total_size 1500.
	q->total_size.fetch_add((uint32_t)node->packet.base.size, std::memory_order_relaxed);
	q->cond.notify_one();
}

int ff_packet_queue_put(ff_packet_queue *q, ff_packet *packet)
{
	FF_ASSERT(q != NULL);
	FF_ASSERT(packet != NULL);

	ff_packet_node *node = (ff_packet_node *)av_malloc(sizeof(*node));
	if (!node)
		return -1;

	// The node is raw memory, which is fine here because the move overwrites its target without
	// releasing anything in it.
	av_packet_move_ref(&node->packet.base, &packet->base);
	node->packet.clock = packet->clock;
	packet->clock = nullptr;
	node->next = nullptr;

	queue_append(q, node);
	return 1;
}

int ff_packet_queue_put_flush(ff_packet_queue *q)
{
	FF_ASSERT(q != NULL);

	ff_packet_node *node = (ff_packet_node *)av_malloc(sizeof(*node));
	if (!node)
		return -1;

	// A plain copy: the marker owns no buffer, and it must stay intact for
	// the identity test.
	node->packet = q->flush_packet;
	node->next = nullptr;

	queue_append(q, node);
	return 1;
}

int ff_packet_queue_get(ff_packet_queue *q, ff_packet *packet, bool block)
{
	FF_ASSERT(q != NULL);
	FF_ASSERT(packet != NULL);

	std::unique_lock<std::mutex> lock(q->mutex);

	for (;;) {
		// The list is looked at before the flags, so packets already queued are still handed out
		// on entry after an abort or a wake.
		ff_packet_node *node = q->first_packet;
		if (node) {
			q->first_packet = node->next;
			if (!q->first_packet)
				q->last_packet = nullptr;

			q->count--;
			q->total_size.fetch_sub((uint32_t)node->packet.base.size,
						std::memory_order_relaxed);

			*packet = node->packet;
			av_free(node);
			return 1;
		}

		// Tested before abort, so a non-blocking get on an empty queue returns 0 even when
		// aborted.
		if (!block)
			return 0;
		if (q->abort)
			return -1;
		if (q->ended)
			return 0;

		q->cond.wait(lock);
		// After a wait, abort wins even if a packet has arrived meanwhile. Otherwise the loop
		// looks again, which also covers spurious wakeups.
		if (q->abort)
			return -1;
	}
}

void ff_packet_queue_flush(ff_packet_queue *q)
{
	FF_ASSERT(q != NULL);

	std::lock_guard<std::mutex> lock(q->mutex);

	ff_packet_node *node = q->first_packet;
	while (node) {
		// Saved first, since the node is freed and nulled below.
		ff_packet_node *next = node->next;

		av_packet_unref(&node->packet.base);
		// Releasing takes no lock, so doing it under ours is safe.
		if (node->packet.clock)
			ff_clock_release(&node->packet.clock);
		av_freep(&node);

		node = next;
	}

	q->first_packet = nullptr;
	q->last_packet = nullptr;
	q->count = 0;
	q->total_size = 0;
}

void ff_packet_queue_abort(ff_packet_queue *q)
{
	FF_ASSERT(q != NULL);

	std::lock_guard<std::mutex> lock(q->mutex);
	q->abort = true;
	q->cond.notify_all();
}

void ff_packet_queue_free(ff_packet_queue *q)
{
	FF_ASSERT(q != NULL);

	ff_packet_queue_flush(q);
	// The marker has no buffer to give up, but this clears its data pointer, so flush markers
	// cannot be recognised again until init.
	av_packet_unref(&q->flush_packet.base);
}

bool ff_packet_is_flush(const ff_packet_queue *q, const ff_packet *packet)
{
	FF_ASSERT(q != NULL);
	FF_ASSERT(packet != NULL);

	return packet->base.data == q->flush_packet.base.data;
}

void ff_packet_queue_wake(ff_packet_queue *q)
{
	FF_ASSERT(q != NULL);

	std::lock_guard<std::mutex> lock(q->mutex);
	q->ended = true;
	q->cond.notify_all();
}
