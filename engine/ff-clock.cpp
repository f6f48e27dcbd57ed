#include "ff-clock.h"
#include "ff-assert.h"

#include "ff-time.h"

#include <chrono>
#include <new>

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/log.h>
}

ff_clock *ff_clock_create(void)
{
	// Value-initialised: no references, not started, no sync function yet.
	return new (std::nothrow) ff_clock{};
}

double ff_clock_get_time(ff_clock *clock)
{
	FF_ASSERT(clock != NULL);
	FF_ASSERT(clock->sync_clock != NULL);
	return clock->sync_clock(clock->opaque);
}

ff_clock *ff_clock_retain(ff_clock *clock)
{
	FF_ASSERT(clock != NULL);
	clock->retain_count.fetch_add(1, std::memory_order_seq_cst);
	return clock;
}

void ff_clock_release(ff_clock **holder)
{
	FF_ASSERT(holder != NULL);
	FF_ASSERT(*holder != NULL);

	ff_clock *clock = *holder;
	*holder = nullptr;

	// A clock that nobody ever retained (count 0) has no other holder
	// either, so releasing it disposes of it instead of leaking it with a
	// negative count.
	if (clock->retain_count.fetch_sub(1, std::memory_order_seq_cst) <= 1)
		delete clock;
}

ff_clock *ff_clock_transfer(ff_clock **holder)
{
	FF_ASSERT(holder != NULL);
	FF_ASSERT(*holder != NULL);

	// Retain before releasing so the count never passes through zero.
	ff_clock *clock = ff_clock_retain(*holder);
	ff_clock_release(holder);
	return clock;
}

int64_t ff_clock_start_time(ff_clock *clock)
{
	FF_ASSERT(clock != NULL);

	std::lock_guard<std::mutex> lock(clock->mutex);
	return clock->started ? clock->start_time : AV_NOPTS_VALUE;
}

bool ff_clock_start(ff_clock *clock, enum ff_sync_type sync, const std::atomic<bool> *abort)
{
	FF_ASSERT(clock != NULL);
	FF_ASSERT(abort != NULL);

	bool aborted = false;
	bool released = false;

	if (clock->sync_type == sync && !clock->started) {
		std::lock_guard<std::mutex> lock(clock->mutex);
		if (!clock->started) {
			clock->start_time = ff_time_now();
			clock->started = true;
		}
		clock->cond.notify_one();
		return true;
	}

	// Poll in short timed waits so an abort, or the loss of every other
	// reference (no master can start the clock any more), is noticed soon.
	while (!clock->started) {
		std::unique_lock<std::mutex> lock(clock->mutex);
		clock->cond.wait_until(lock, ff_time_point(ff_time_now() + 100));

		aborted = abort->load();
		released = clock->retain_count.load() == 1;
		lock.unlock();

		if (aborted || released) {
			av_log(nullptr, AV_LOG_ERROR,
			       "could not start slave clock as master clock was never started "
			       "before being released or aborted\n");
			break;
		}
	}

	return !aborted && !released;
}
