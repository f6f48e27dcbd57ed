#pragma once

// How clip pictures travel from a playback to the render thread, and how
// playbacks are retired without the render thread ever waiting for one.
//
// A playback's frame callback converts each picture to BGRA into a buffer
// of its own and swaps it into the exchange; render swaps the newest
// picture out and uploads it. Neither holds the exchange's mutex for more
// than a swap, and the frame callback never enters the graphics context,
// so stopping a playback can never deadlock against rendering.

#include "picture-converter.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

struct clip_player;

struct clip_exchange {
	std::mutex mutex;
	uint64_t run = 0;               // guarded by mutex: pictures of other runs are dropped
	bgra_picture ready;             // guarded by mutex: the newest converted picture
	bool fresh = false;             // guarded by mutex: ready has not been uploaded yet
	bool ended = false;             // guarded by mutex: the run's clip has ended
	clip_player *current = nullptr; // guarded by mutex: the playback of the run
	// guarded by mutex: a playback opened ahead of the next run, holding
	// its first picture converted, so a run starts with a picture on screen
	clip_player *standby = nullptr;
};

// Frees retired playbacks on a thread of its own (joining a playback's
// threads takes a moment that the render thread must not spend).
struct clip_reaper {
	std::mutex mutex;
	std::condition_variable cond;     // signalled on retire and on stop
	std::vector<clip_player *> queue; // guarded by mutex
	bool stopping = false;            // guarded by mutex
	std::thread thread;
};

bool clip_reaper_start(clip_reaper *reaper);
// Hands a playback over; it is freed soon on the reaper's thread (or right
// here when the reaper could not be started).
void clip_reaper_retire(clip_reaper *reaper, clip_player *player);
// Frees every playback handed over and ends the reaper's thread.
void clip_reaper_stop(clip_reaper *reaper);
