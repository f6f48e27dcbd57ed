#include "ff-clock.h"
#include "ff-assert.h"
#include "ff-log.h"

#include <new>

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

	// Counted down under the lock, so that the last holder cannot destroy
	// the clock while the release before it still wakes that holder: it may
	// be a slave waiting for a master that has just gone, and must give up.
	int before;
	{
		std::lock_guard<std::mutex> lock(clock->mutex);
		before = clock->retain_count.fetch_sub(1, std::memory_order_seq_cst);
		if (before == 2)
			clock->cond.notify_all();
	}
	// A clock that nobody ever retained (count 0) has no other holder
	// either, so releasing it disposes of it instead of leaking it with a
	// negative count.
	if (before <= 1)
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

void ff_clock_wake(ff_clock *clock)
{
	FF_ASSERT(clock != NULL);

	std::lock_guard<std::mutex> lock(clock->mutex);
	clock->cond.notify_all();
}

bool ff_clock_start(ff_clock *clock, enum ff_sync_type sync, const std::atomic<bool> *abort)
{
	FF_ASSERT(clock != NULL);
	FF_ASSERT(abort != NULL);

	std::unique_lock<std::mutex> lock(clock->mutex);
	if (clock->sync_type == sync) {
		clock->started = true;
		clock->cond.notify_all();
		return true;
	}

	clock->cond.wait(lock, [&] {
		return clock->started || abort->load() || clock->retain_count.load() == 1;
	});
	if (clock->started)
		return true;
	lock.unlock();
	ff_log(AV_LOG_ERROR, "could not start slave clock as master clock was never started "
			     "before being released or aborted\n");
	return false;
}
