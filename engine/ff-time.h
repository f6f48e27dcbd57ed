#pragma once

// Engine time: microseconds of the monotonic clock. Every engine time (the
// clock's start, the timer's wake times, the decoders' pacing) comes from
// here, never from the wall clock: a wall-clock step while a clip plays (a
// time sync, a user setting the date) would otherwise freeze or rush it.

#include <chrono>
#include <cstdint>

extern "C" {
#include <libavutil/time.h>
}

// av_gettime_relative() reads CLOCK_MONOTONIC, the clock steady_clock reads.
inline int64_t ff_time_now(void)
{
	return av_gettime_relative();
}

inline double ff_time_seconds(void)
{
	return (double)ff_time_now() / 1000000.0;
}

// An engine time as a deadline for the standard library's timed waits.
inline std::chrono::steady_clock::time_point ff_time_point(int64_t microseconds)
{
	return std::chrono::steady_clock::time_point(
	    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
		std::chrono::microseconds(microseconds)));
}
