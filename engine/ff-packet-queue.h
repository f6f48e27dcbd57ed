#pragma once

// Blocking FIFO of compressed packets from the demuxer thread to one decode
// thread. Besides data it carries two control records in order: the flush
// marker (recognised by its data pointer) and clock-reset packets (an empty
// packet whose clock holds one reference to a new ff_clock).
//
// Ownership: an ff_packet holds its AVPacket by value and whoever holds the
// ff_packet owns the packet's buffer reference and its clock reference.
// ff_packet_queue_put moves both out of the caller's record
// (av_packet_move_ref), leaving it blank with no clock, and only on success;
// ff_packet_queue_get moves them into the caller's record, which it
// overwrites (it must hold no reference); flush and free give them up.
// ff_packet_queue_put_flush queues a copy of the marker and leaves the
// marker itself untouched.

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

struct ff_packet_queue {
	ff_packet_node *first_packet; // guarded by mutex
	ff_packet_node *last_packet;  // guarded by mutex
	std::mutex mutex;
	std::condition_variable cond;     // signalled on put and on abort
	ff_packet flush_packet;           // identity token: data points at "FLUSH"
	int count;                        // guarded by mutex
	std::atomic<uint32_t> total_size; // written under mutex, read without it
	bool abort;                       // guarded by mutex
	bool ended = false;               // guarded by mutex; set by ff_packet_queue_wake
};

bool ff_packet_queue_init(ff_packet_queue *q);
void ff_packet_queue_abort(ff_packet_queue *q);
void ff_packet_queue_free(ff_packet_queue *q);
// 1 queued, -1 no memory (the caller keeps the packet and its clock).
int ff_packet_queue_put(ff_packet_queue *q, ff_packet *packet);
int ff_packet_queue_put_flush(ff_packet_queue *q);
// 1 a packet was taken, 0 empty and not blocking, -1 aborted.
int ff_packet_queue_get(ff_packet_queue *q, ff_packet *packet, bool block);
void ff_packet_queue_flush(ff_packet_queue *q);
// True when packet is a copy of q's flush marker.
bool ff_packet_is_flush(const ff_packet_queue *q, const ff_packet *packet);

// The producer has put its last packet: wakes a consumer waiting in a
// blocking get, and from then on a blocking get that finds the queue empty
// returns 0 (as a non-blocking one does) instead of waiting. Queued packets
// are still handed out first, and put keeps working.
void ff_packet_queue_wake(ff_packet_queue *q);
