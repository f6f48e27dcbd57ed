#pragma once

// A thread that calls one callback at wall-clock times its owner keeps
// setting. Not one-shot: while the wake time is not in the future it fires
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
	uint64_t next_wake;      // guarded by mutex; av_gettime() microseconds
	bool needs_wake;         // guarded by mutex
	std::atomic<bool> abort; // set under mutex by free, or by the callback
};

bool ff_timer_init(ff_timer *timer, ff_timer_callback callback, void *opaque);
void ff_timer_schedule(ff_timer *timer, uint64_t microseconds);
// Stops and joins the thread; not from within the callback. Returns within
// about 10 ms however far ahead the pending wake time is.
void ff_timer_free(ff_timer *timer);
