#pragma once

// Frees retired playbacks on a thread of its own: joining a playback's
// threads takes a moment that the render thread must not spend.

#include "clip-player.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

struct clip_reaper {
	std::mutex mutex;
	// A playback was handed over, or the reaper is to stop.
	std::condition_variable retired_or_stopping;
	std::vector<clip_player_ptr> queue; // guarded by mutex
	bool stopping = false;              // guarded by mutex
	std::thread thread;
};

// False when its thread cannot start: playbacks are then freed where they
// are retired.
bool clip_reaper_start(clip_reaper *reaper);
// Hands a playback over; it is freed soon on the reaper's thread (or right
// here when the reaper has no thread).
void clip_reaper_retire(clip_reaper *reaper, clip_player_ptr player);
// Frees every playback handed over and ends the reaper's thread.
void clip_reaper_stop(clip_reaper *reaper);
