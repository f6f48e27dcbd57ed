#pragma once

// A thread that calls one callback at the times its owner keeps setting, on
// the engine's monotonic clock. A firing comes 1 ms (the poll) after its wake
// time. Not one-shot: while the wake time is not in the future it fires
// about every millisecond; the owner stops it by setting abort.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

typedef void (*ff_timer_callback)(void *opaque);

struct ff_timer {
	ff_timer_callback callback;       // set by init before the thread starts
	void *opaque;                     // set by init before the thread starts
	std::recursive_mutex mutex;       // guards next_wake and needs_wake
	std::condition_variable_any cond; // signalled by schedule and free
	std::thread timer_thread;
	uint64_t next_wake;      // guarded by mutex; ff_time_now() microseconds
	bool needs_wake;         // guarded by mutex
	std::atomic<bool> abort; // set by free (then woken under mutex), or by the callback
};

bool ff_timer_init(ff_timer *timer, ff_timer_callback callback, void *opaque);
// Brings a pending wake time forward, never puts it off; one that has passed
// is replaced. Any thread; waits at most for the thread's 1 ms poll.
void ff_timer_schedule(ff_timer *timer, uint64_t microseconds);
// Stops and joins the thread; not from within the callback. Returns within
// the 1 ms poll (plus a running callback) however far ahead the wake time is.
void ff_timer_free(ff_timer *timer);
