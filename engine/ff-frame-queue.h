#pragma once

// Bounded ring of decoded-frame slots between one decode thread (producer)
// and the same decoder's refresh timer thread (consumer). The ring manages
// slots, not their contents; items are allocated on first use of an index
// and freed by their owner.

#include <atomic>
#include <condition_variable>
#include <mutex>

struct AVFrame;
struct ff_clock;

struct ff_frame {
	AVFrame *frame;  // made once, owned for the slot's life; empty between pictures
	ff_clock *clock; // one reference, or none once the presenter took it
	double pts;      // seconds on that clock's time line
};

struct ff_frame_queue {
	std::mutex mutex;
	std::condition_variable cond; // signalled on advance_read and abort
	void **slots;                 // entry i owned by the side that owns slot i (see size)
	int item_size;                // fixed at init
	int capacity;                 // fixed at init, at least 1
	std::atomic<int> size;        // changed under mutex (release), read without it (acquire)
	int write_index;              // producer only
	int read_index;               // consumer only
	bool abort;                   // guarded by mutex
};

// False when capacity or item_size is below 1 or the slot array cannot be had.
bool ff_frame_queue_init(ff_frame_queue *q, int item_size, int capacity);
void ff_frame_queue_abort(ff_frame_queue *q);
void ff_frame_queue_free(ff_frame_queue *q);
void ff_frame_queue_wait_write(ff_frame_queue *q);
void *ff_frame_queue_peek_write(ff_frame_queue *q);
void ff_frame_queue_push_write(ff_frame_queue *q, void *item);
void *ff_frame_queue_peek_read(ff_frame_queue *q);
void ff_frame_queue_advance_read(ff_frame_queue *q);
// Item at index, allocated zero-filled on first use; none when that
// allocation fails (a later call tries again).
void *ff_frame_queue_slot(ff_frame_queue *q, int index);
