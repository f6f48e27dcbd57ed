// The reaper of retired playbacks (see clip-reaper.h).

#include "clip-reaper.h"

#include "ff-thread.h"

#include <new>

static void reap(clip_reaper *reaper)
{
	std::unique_lock lock(reaper->mutex);
	for (;;) {
		reaper->retired_or_stopping.wait(
		    lock, [reaper] { return reaper->stopping || !reaper->queue.empty(); });
		if (reaper->queue.empty())
			return; // stopping, and nothing left to free
		std::vector<clip_player_ptr> batch;
		batch.swap(reaper->queue);
		lock.unlock();
		batch.clear(); // joins each playback's threads
		lock.lock();
	}
}

bool clip_reaper_start(clip_reaper *reaper)
{
	return ff_thread_start(reaper->thread, "quorvel reaper", [reaper] { reap(reaper); });
}

void clip_reaper_retire(clip_reaper *reaper, clip_player_ptr player)
{
	if (!reaper->thread.joinable())
		return; // freed here, as the player goes out of scope
	try {
		std::lock_guard lock(reaper->mutex);
		reaper->queue.push_back(std::move(player));
	} catch (const std::bad_alloc &) {
		return; // no room to hand it over: freed here
	}
	reaper->retired_or_stopping.notify_one();
}

void clip_reaper_stop(clip_reaper *reaper)
{
	if (!reaper->thread.joinable())
		return;
	{
		std::lock_guard lock(reaper->mutex);
		reaper->stopping = true;
	}
	reaper->retired_or_stopping.notify_one();
	ff_thread_join(reaper->thread);
}
