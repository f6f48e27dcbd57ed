// The reaper of retired playbacks (see clip-reaper.h).

#include "clip-reaper.h"

#include "clip-live.h"
#include "ff-thread.h"

#include <new>
#include <utility>

#ifdef __GLIBC__
#include <malloc.h>
#endif

// A playback's decoder frees tens of megabytes on threads of its own, into
// glibc's per-thread arenas, which keep them resident, out of reach of the
// next playback's threads: each switch would add its decoder's memory
// again. Handing the free pages back keeps the process at what it uses.
static void give_back_freed_memory()
{
#ifdef __GLIBC__
	malloc_trim(0);
#endif
}

static void reap(clip_reaper *reaper)
{
	std::unique_lock lock(reaper->mutex);
	for (;;) {
		auto handed = [reaper] {
			return !reaper->feeds.empty() || !reaper->players.empty();
		};
		reaper->retired_or_stopping.wait(lock,
						 [&] { return reaper->stopping || handed(); });
		if (!handed())
			return; // stopping, and nothing left to free
		std::vector<clip_live_ptr> feeds;
		std::vector<clip_player_ptr> players;
		feeds.swap(reaper->feeds);
		players.swap(reaper->players);
		lock.unlock();
		bool freed_decoders = !feeds.empty();
		feeds.clear(); // joins each feed's threads
		players.clear();
		if (freed_decoders)
			give_back_freed_memory();
		lock.lock();
	}
}

bool clip_reaper_start(clip_reaper *reaper)
{
	return ff_thread_start(reaper->thread, "quorvel reaper", [reaper] { reap(reaper); });
}

// Queues what is handed over; without room to hand it over, it is freed
// here as it goes out of scope. Without the reaper's thread, a playback is
// freed here too, but a feed waits for the reaper's stop: it may be handed
// over from its own callback, which cannot join its threads.
template <class Owner>
static void hand_over(clip_reaper *reaper, std::vector<Owner> &queue, Owner owned, bool keep)
{
	if (!reaper->thread.joinable() && !keep)
		return;
	try {
		std::lock_guard lock(reaper->mutex);
		queue.push_back(std::move(owned));
	} catch (const std::bad_alloc &) {
		return;
	}
	reaper->retired_or_stopping.notify_one();
}

void clip_reaper_retire(clip_reaper *reaper, clip_player_ptr player)
{
	hand_over(reaper, reaper->players, std::move(player), false);
}

void clip_reaper_retire(clip_reaper *reaper, clip_live_ptr live)
{
	hand_over(reaper, reaper->feeds, std::move(live), true);
}

void clip_reaper_stop(clip_reaper *reaper)
{
	if (!reaper->thread.joinable()) {
		std::vector<clip_live_ptr> feeds;
		{
			std::lock_guard lock(reaper->mutex);
			feeds.swap(reaper->feeds);
		}
		return; // feeds freed here, joining their threads
	}
	{
		std::lock_guard lock(reaper->mutex);
		reaper->stopping = true;
	}
	reaper->retired_or_stopping.notify_one();
	ff_thread_join(reaper->thread);
}
