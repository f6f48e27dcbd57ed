// Times the module's clip probe in-process: one cold count_clip_frames call
// (the probe's cache is emptied first), printed as JSON:
//
//	bench_probe CLIP
//
// Wall time is what a user waits for after picking the clip; CPU time is
// the whole process's across the probe's decode threads. "threads" is the
// decoder thread count the probe used (the engine's rule for the cores
// this process may run on), for a reference given the same.

#include "clip-probe.h"
#include "ff-stream-setup.h"

#include <cstdio>
#include <ctime>

#include <sys/resource.h>

extern "C" {
#include <libavutil/log.h>
}

static double seconds(clockid_t clock)
{
	timespec ts{};
	clock_gettime(clock, &ts);
	return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

int main(int argc, char **argv)
{
	if (argc != 2) {
		fprintf(stderr, "usage: %s CLIP\n", argv[0]);
		return 2;
	}
	av_log_set_level(AV_LOG_ERROR);
	clip_probe_cache_clear();

	double wall_start = seconds(CLOCK_MONOTONIC);
	double cpu_start = seconds(CLOCK_PROCESS_CPUTIME_ID);
	int count = count_clip_frames(argv[1]);
	double cpu = seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu_start;
	double wall = seconds(CLOCK_MONOTONIC) - wall_start;

	printf("{\"count\": %d, \"threads\": %d, \"wall_ms\": %.3f, \"cpu_ms\": %.3f}\n", count,
	       ff_decoder_thread_count(), wall * 1e3, cpu * 1e3);
	return count > 0 ? 0 : 1;
}
