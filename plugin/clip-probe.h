#pragma once

// Probing a clip: how many pictures its video stream decodes to, and what
// is needed to turn that count into the transition's length.

#include "clip-orientation.h"

#include <cstdint>

extern "C" {
#include <libavutil/rational.h>
}

struct clip_probe {
	// 0: no path given; -1: the clip cannot be opened or decoded;
	// otherwise the number of pictures decoded from its video stream.
	int count = 0;
	// The video stream's average frame rate (0/0 when it states none).
	AVRational frame_rate = {0, 0};
	// The video stream's own duration in milliseconds, or -1 when unknown.
	int64_t stream_duration_ms = -1;
	// How its pictures are turned to stand upright.
	clip_orientation orientation;
	// Damaged data was met: the count is that of a decoder without frame
	// threads, and a playback must not use them either.
	bool damaged = false;
};

// Opens and decodes the whole video stream of the clip at path. Results for
// local files are cached by path, size and modification time, so a settings
// change that keeps the clip does not decode it again.
clip_probe probe_clip(const char *path);

// The count alone (see clip_probe::count).
int count_clip_frames(const char *path);

// The clip's length in milliseconds from its picture count and frame rate,
// or from the stream's duration when it states no frame rate; -1 when
// neither is known (the clip is then treated as no clip).
int64_t clip_duration_ms(uint64_t frame_count, const clip_probe &probe);

// Forgets every cached probe (tests).
void clip_probe_cache_clear();
