#pragma once

// Frees retired playbacks and the feeds that have gone from them on a
// thread of its own: joining a feed's threads takes a moment that the
// render thread must not spend, and a feed that is done cannot join its
// own.

#include "clip-player.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

struct clip_reaper {
	std::mutex mutex;
	// A playback was handed over, or the reaper is to stop.
	std::condition_variable retired_or_stopping;
	std::vector<clip_live_ptr> feeds;     // guarded by mutex
	std::vector<clip_player_ptr> players; // guarded by mutex
	bool stopping = false;                // guarded by mutex
	std::thread thread;
};

// False when its thread cannot start: playbacks are then freed where they
// are retired.
bool clip_reaper_start(clip_reaper *reaper);
// Hands a playback or a feed over; it is freed soon on the reaper's thread
// (or right here when the reaper has no thread).
void clip_reaper_retire(clip_reaper *reaper, clip_player_ptr player);
void clip_reaper_retire(clip_reaper *reaper, clip_live_ptr live);
// Frees every playback handed over and ends the reaper's thread.
void clip_reaper_stop(clip_reaper *reaper);
