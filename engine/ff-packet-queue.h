#pragma once

// Blocking FIFO of compressed packets from the demuxer thread to one decode
// thread. Besides data it carries clock-reset packets (an empty packet whose
// clock holds one reference to a new ff_clock).
//
// Ownership: an ff_packet holds its AVPacket by value and whoever holds the
// ff_packet owns the packet's buffer reference and its clock reference.
// ff_packet_queue_put moves both out of the caller's record
// (av_packet_move_ref), leaving it blank with no clock, and only on success;
// ff_packet_queue_get moves them into the caller's record, which it
// overwrites (it must hold no reference); free gives them up.
//
// Back-pressure: the producer stops putting while the queue holds more
// than its limit of bytes; the get that brings it back to the limit calls
// the queue's room function (outside the queue's lock) to wake it.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

extern "C" {
#include <libavcodec/packet.h>
}

struct ff_clock;

struct ff_packet {
	AVPacket base;
	ff_clock *clock;
};

struct ff_packet_node {
	ff_packet packet;
	ff_packet_node *next;
};

typedef void (*ff_packet_queue_room)(void *opaque);

struct ff_packet_queue {
	ff_packet_node *first_packet; // guarded by mutex
	ff_packet_node *last_packet;  // guarded by mutex
	std::mutex mutex;
	std::condition_variable cond;     // signalled on put, wake and abort
	std::atomic<uint32_t> total_size; // written under mutex, read without it
	bool abort;                       // guarded by mutex
	bool ended;                       // guarded by mutex; set by ff_packet_queue_wake
	uint32_t limit;                   // set at init; bytes above which the queue is full
	ff_packet_queue_room room;        // set at init; may be none
	void *room_opaque;                // set at init
};

// limit: bytes the queue may hold before it counts as full; room: called
// when a get brings a full queue back to its limit.
bool ff_packet_queue_init(ff_packet_queue *q, uint32_t limit = UINT32_MAX,
			  ff_packet_queue_room room = nullptr, void *opaque = nullptr);
void ff_packet_queue_abort(ff_packet_queue *q);
void ff_packet_queue_free(ff_packet_queue *q);
// 1 queued, -1 no memory (the caller keeps the packet and its clock).
int ff_packet_queue_put(ff_packet_queue *q, ff_packet *packet);
// 1 a packet was taken, 0 empty and not blocking (or ended), -1 aborted.
int ff_packet_queue_get(ff_packet_queue *q, ff_packet *packet, bool block);
// More bytes queued than the limit; any thread, without the lock.
bool ff_packet_queue_full(const ff_packet_queue *q);

// The producer has put its last packet: wakes a consumer waiting in a
// blocking get, and from then on a blocking get that finds the queue empty
// returns 0 (as a non-blocking one does) instead of waiting. Queued packets
// are still handed out first, and put keeps working.
void ff_packet_queue_wake(ff_packet_queue *q);
