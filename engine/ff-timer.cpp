#include "ff-timer.h"
#include "ff-assert.h"
#include "ff-thread.h"
#include "ff-time.h"

// A delay further ahead than this (a clip whose timestamps jump by years)
// is cut to it, so that the deadline arithmetic cannot overflow.
static const uint64_t longest_delay_us = 24ull * 3600 * 1000000;

// Sleeps until a firing is due or the timer is stopped; true when due.
// Called with the mutex held.
static bool wait_until_due(ff_timer *timer, std::unique_lock<std::mutex> &lock)
{
	for (;;) {
		if (timer->abort)
			return false;
		if (!timer->armed) {
			timer->cond.wait(lock);
			continue;
		}
		// Woken early (by a schedule, free, or spuriously), the wait goes
		// on to the same absolute deadline: the span already waited is
		// never added again.
		if (std::chrono::steady_clock::now() >= timer->deadline)
			return true;
		timer->cond.wait_until(lock, timer->deadline);
	}
}

static void ff_timer_thread(ff_timer *timer)
{
	std::unique_lock<std::mutex> lock(timer->mutex);
	while (wait_until_due(timer, lock)) {
		timer->armed = false;
		// Unlocked, so that the callback may schedule its own timer.
		lock.unlock();
		timer->callback(timer->opaque);
		lock.lock();
	}
}

bool ff_timer_init(ff_timer *timer, ff_timer_callback callback, void *opaque)
{
	FF_ASSERT(timer != NULL);
	FF_ASSERT(callback != NULL);

	timer->callback = callback;
	timer->opaque = opaque;
	timer->armed = false;
	timer->abort = false;
	return ff_thread_start(timer->timer_thread, "quorvel timer",
			       [timer] { ff_timer_thread(timer); });
}

void ff_timer_schedule(ff_timer *timer, uint64_t microseconds)
{
	FF_ASSERT(timer != NULL);

	if (microseconds > longest_delay_us)
		microseconds = longest_delay_us;
	auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(microseconds);

	std::lock_guard<std::mutex> lock(timer->mutex);
	if (timer->armed && timer->deadline <= deadline)
		return;
	timer->deadline = deadline;
	timer->armed = true;
	timer->cond.notify_one();
}

void ff_timer_free(ff_timer *timer)
{
	FF_ASSERT(timer != NULL);
	// The thread cannot join itself.
	FF_ASSERT(timer->timer_thread.get_id() != std::this_thread::get_id());

	{
		// Set under the mutex, so the thread sees it before it next waits.
		std::lock_guard<std::mutex> lock(timer->mutex);
		timer->abort = true;
		timer->cond.notify_one();
	}
	ff_thread_join(timer->timer_thread);
}
