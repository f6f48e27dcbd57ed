#include "ff-timer.h"
#include "ff-assert.h"

#include <chrono>
#include <climits>
#include <system_error>

extern "C" {
#include <libavutil/time.h>
}

// av_gettime() reads the same wall clock as system_clock, so its microseconds
// can serve directly as an absolute deadline.
static std::chrono::system_clock::time_point wall_time_point(uint64_t microseconds)
{
	return std::chrono::system_clock::time_point(
	    std::chrono::duration_cast<std::chrono::system_clock::duration>(
		std::chrono::microseconds(microseconds)));
}

static unsigned int sleep_span(uint64_t microseconds)
{
	return microseconds > UINT_MAX ? UINT_MAX : (unsigned int)microseconds;
}

// Sleeps with the mutex held, in slices, and stops as soon as abort is set.
static void catch_up_sleep(ff_timer *timer, uint64_t microseconds)
{
	static const uint64_t slice = 10000;
	while (microseconds > 0 && !timer->abort) {
		uint64_t span = microseconds < slice ? microseconds : slice;
		av_usleep(sleep_span(span));
		microseconds -= span;
	}
}

static void ff_timer_thread(ff_timer *timer)
{
	for (;;) {
		bool fire = false;
		std::unique_lock<std::recursive_mutex> lock(timer->mutex);

		if (timer->abort)
			return;

		uint64_t now = (uint64_t)av_gettime();
		if (now < timer->next_wake) {
			std::cv_status status =
			    timer->cond.wait_until(lock, wall_time_point(timer->next_wake));

			// Woken early (by a schedule, by free, or spuriously): sleep
			// out the span that was pending when the wait began, so a
			// wake time brought forward is still honoured from here. Not
			// when stopping: a far wake time (a clip whose timestamps jump
			// ahead) would hold free up for that long.
			if (status != std::cv_status::timeout && timer->next_wake > now)
				catch_up_sleep(timer, timer->next_wake - now);
			continue;
		}

		// Due: the poll sleep sets the timer's granularity. The mutex
		// stays held, so a schedule issued meanwhile waits for it.
		av_usleep(1000);
		now = (uint64_t)av_gettime();
		if (timer->next_wake <= now || timer->needs_wake) {
			fire = true;
			timer->needs_wake = false;
		}
		lock.unlock();

		// With the mutex released the callback may schedule its own timer
		// or set abort.
		if (fire)
			timer->callback(timer->opaque);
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

	uint64_t now = (uint64_t)av_gettime();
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

	// Set before taking the mutex: the thread may hold it through a
	// catch-up sleep, which looks at abort between its slices.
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
