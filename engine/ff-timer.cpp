#include "ff-timer.h"
#include "ff-assert.h"

#include "ff-time.h"
#include "ff-thread-name.h"

#include <system_error>

// A wake time far ahead (a clip whose timestamps jump by years) is waited
// for in spans the standard library's clock arithmetic cannot overflow.
static std::chrono::steady_clock::time_point wait_deadline(uint64_t next_wake, uint64_t now)
{
	static const uint64_t longest = 3600ull * 1000000;
	uint64_t wake = next_wake - now > longest ? now + longest : next_wake;
	return ff_time_point((int64_t)wake);
}

static void ff_timer_thread(ff_timer *timer)
{
	ff_name_thread("quorvel timer");
	std::unique_lock<std::recursive_mutex> lock(timer->mutex);
	for (;;) {
		if (timer->abort)
			return;

		uint64_t now = (uint64_t)ff_time_now();
		if (now < timer->next_wake) {
			// Woken before the wake time (by a schedule, by free, or
			// spuriously): look again. A schedule that brought the wake
			// time forward is then waited for from here, a later one
			// changed nothing, and free is seen at once.
			timer->cond.wait_until(lock, wait_deadline(timer->next_wake, now));
			continue;
		}

		// Due: the poll sleep sets the timer's granularity. It is the only
		// sleep with the mutex held, so a schedule waits at most for it.
		av_usleep(1000);
		now = (uint64_t)ff_time_now();
		if (timer->next_wake > now && !timer->needs_wake)
			continue;
		timer->needs_wake = false;

		// With the mutex released the callback may schedule its own timer
		// or set abort.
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
	timer->next_wake = 0;
	timer->needs_wake = false;
	timer->abort = false;

	try {
		timer->timer_thread = std::thread(ff_timer_thread, timer);
	} catch (const std::system_error &) {
		return false;
	}
	return true;
}

void ff_timer_schedule(ff_timer *timer, uint64_t microseconds)
{
	FF_ASSERT(timer != NULL);

	uint64_t now = (uint64_t)ff_time_now();
	uint64_t wake = now + microseconds;

	std::lock_guard<std::recursive_mutex> lock(timer->mutex);
	timer->needs_wake = true;
	// A pending wake time can only be brought forward; one that has passed
	// (or the 0 of a fresh timer) is replaced.
	if (wake < timer->next_wake || timer->next_wake < now)
		timer->next_wake = wake;
	timer->cond.notify_one();
}

void ff_timer_free(ff_timer *timer)
{
	FF_ASSERT(timer != NULL);
	// The thread cannot join itself.
	FF_ASSERT(timer->timer_thread.get_id() != std::this_thread::get_id());

	// Set before the mutex is taken and the thread woken under it, so the
	// thread sees it before it next waits.
	timer->abort = true;
	{
		std::lock_guard<std::recursive_mutex> lock(timer->mutex);
		timer->cond.notify_one();
	}

	// Joins at once when the callback already ended the thread; a timer
	// whose init failed has no thread.
	if (timer->timer_thread.joinable()) {
		try {
			timer->timer_thread.join();
		} catch (const std::system_error &) {
		}
	}
}
