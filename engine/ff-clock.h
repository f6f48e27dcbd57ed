#pragma once

// Reference-counted clock shared by the decoders of one playback. The
// decoder whose natural sync type equals the clock's sync_type starts it
// with its first presented frame; every other decoder waits for that.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

enum ff_sync_type {
	FF_SYNC_AUDIO_MASTER = 0,
	FF_SYNC_VIDEO_MASTER = 1,
};

typedef double (*ff_sync_clock)(void *opaque);

struct ff_clock {
	ff_sync_clock sync_clock;    // set by the creator before sharing
	enum ff_sync_type sync_type; // set by the creator before sharing
	std::mutex mutex;            // guards the writing of started
	std::condition_variable
	    cond; // signalled on the start, on the release that leaves one holder, and by wake
	std::atomic<int> retain_count; // raised atomically, lowered under mutex
	std::atomic<bool> started;     // written under mutex, read without it
	void *opaque;                  // handed to sync_clock
};

// A new clock has no references: the creator retains it once per holder it
// hands it to. Releasing the last reference destroys it, and so does
// releasing a clock that was never retained.
ff_clock *ff_clock_create(void);
double ff_clock_get_time(ff_clock *clock);
ff_clock *ff_clock_retain(ff_clock *clock);
void ff_clock_release(ff_clock **holder);
ff_clock *ff_clock_transfer(ff_clock **holder);
// The master starts the clock; any other caller sleeps until that start.
// False when the caller must give up: abort was set (its setter then calls
// ff_clock_wake), or the caller holds the last reference, so that no master
// can start the clock any more. The caller's reference stays with it.
bool ff_clock_start(ff_clock *clock, enum ff_sync_type sync, const std::atomic<bool> *abort);
// Wakes every caller sleeping in ff_clock_start to look at its abort flag.
void ff_clock_wake(ff_clock *clock);
