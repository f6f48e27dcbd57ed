#pragma once

// A thread that calls one callback once per schedule, at the schedule's
// deadline on the engine's monotonic clock. Between schedules it sleeps on
// its condition variable; nothing polls.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

typedef void (*ff_timer_callback)(void *opaque);

struct ff_timer {
	ff_timer_callback callback; // set by init before the thread starts
	void *opaque;               // set by init before the thread starts
	std::mutex mutex;           // guards deadline and armed
	std::condition_variable
	    cond; // signalled by a schedule that brings the deadline forward, and by free
	std::thread timer_thread;
	std::chrono::steady_clock::time_point deadline; // guarded by mutex
	bool armed;                                     // guarded by mutex; a firing is pending
	std::atomic<bool> abort; // set by free (then woken under mutex), or by the callback
};

// Starts the thread, idle until the first schedule. False when it cannot start.
bool ff_timer_init(ff_timer *timer, ff_timer_callback callback, void *opaque);
// Arms one firing this many microseconds from now. A pending firing is
// brought forward, never put off. Any thread, the callback's own included.
void ff_timer_schedule(ff_timer *timer, uint64_t microseconds);
// Stops and joins the thread, at once however far the deadline (after a
// callback that runs); not from within the callback.
void ff_timer_free(ff_timer *timer);
