#pragma once

// Reference-counted clock shared by the decoders of one clock period.
// The decoder whose natural sync type equals the clock's sync_type starts
// it with its first presented frame; every other decoder waits for that.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

enum ff_sync_type {
	FF_SYNC_AUDIO_MASTER = 0,
	FF_SYNC_VIDEO_MASTER = 1,
	FF_SYNC_EXTERNAL_MASTER = 2,
};

typedef double (*ff_sync_clock)(void *opaque);

struct ff_clock {
	ff_sync_clock sync_clock;      // set by the creator before sharing
	enum ff_sync_type sync_type;   // set by the creator before sharing
	int64_t start_time;            // guarded by mutex; ff_time_now() of the start
	std::mutex mutex;              // guards start_time and the writing of started
	std::condition_variable cond;  // signalled when the master starts the clock
	std::atomic<int> retain_count; // changed only by atomic read-modify-write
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
// The start on the engine's monotonic clock (ff_time_now), or AV_NOPTS_VALUE.
int64_t ff_clock_start_time(ff_clock *clock);
// The master starts the clock; any other caller waits for that start. False
// when the caller must give up (abort set, or its reference is the last
// one); the caller's reference stays with the caller either way.
bool ff_clock_start(ff_clock *clock, enum ff_sync_type sync, const std::atomic<bool> *abort);
