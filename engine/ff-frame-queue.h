#pragma once

// Bounded ring of decoded-frame slots between one decode thread (producer)
// and the same decoder's refresh timer thread (consumer). Each slot's
// AVFrame is made once, at init, and kept for the ring's life: a picture
// moves its buffer references in and lets them go after its presentation.
//
// The reader never polls: finding the ring empty registers it, and the next
// push (or the producer's close) calls the ring's ready function, outside
// the ring's lock, to wake it.

#include <atomic>
#include <condition_variable>
#include <mutex>

struct AVFrame;
struct ff_clock;

struct ff_frame {
	AVFrame *frame;  // made at init, owned for the slot's life; empty between pictures
	ff_clock *clock; // one reference, or none once the presenter took it
	double pts;      // seconds on that clock's time line
};

typedef void (*ff_frame_queue_ready)(void *opaque);

struct ff_frame_queue {
	std::mutex mutex;
	std::condition_variable cond; // signalled on advance_read and abort (room for the producer)
	ff_frame *slots; // capacity slots; slot i belongs to whichever side owns it (see size)
	int capacity;    // fixed at init, at least 1
	std::atomic<int> size;      // changed under mutex (release), read without it (acquire)
	int write_index;            // producer only
	int read_index;             // consumer only
	bool abort;                 // guarded by mutex
	bool closed;                // guarded by mutex; the producer puts nothing more
	bool reader_waiting;        // guarded by mutex; the reader found the ring empty
	ff_frame_queue_ready ready; // set at init; may be none
	void *ready_opaque;         // set at init
};

// False when capacity is below 1 or memory is short (nothing is kept then).
bool ff_frame_queue_init(ff_frame_queue *q, int capacity, ff_frame_queue_ready ready, void *opaque);
void ff_frame_queue_abort(ff_frame_queue *q);
// Frees every slot's frame and releases its clock; the ring's owner offers
// the slots to its client first.
void ff_frame_queue_free(ff_frame_queue *q);

// Producer: the next slot to fill once there is room; none when aborted.
ff_frame *ff_frame_queue_wait_write(ff_frame_queue *q);
// Producer: publishes the filled slot and wakes a waiting reader.
void ff_frame_queue_push_write(ff_frame_queue *q);
// Producer: nothing more comes; wakes a waiting reader.
void ff_frame_queue_close(ff_frame_queue *q);

// Consumer: the slot at the read position, or none when the ring is empty;
// *closed then tells whether anything can still come (if it can, the reader
// is woken through ready when it does).
ff_frame *ff_frame_queue_peek_read(ff_frame_queue *q, bool *closed);
// Consumer: gives the slot at the read position back to the producer.
void ff_frame_queue_advance_read(ff_frame_queue *q);
