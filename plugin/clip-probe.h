#pragma once

// Probing a clip: how many pictures its video stream decodes to, and what
// is needed to turn that count into the transition's length.

#include "clip-orientation.h"
#include "clip-schedule.h"

#include <atomic>
#include <cstdint>
#include <string>

extern "C" {
#include <libavutil/rational.h>
}

// Why a clip could not be read.
enum class probe_failure {
	none,
	not_opened,        // the file or URL does not open as media
	no_stream_info,    // its streams cannot be read
	no_video,          // it has no video stream
	unsupported_codec, // no decoder for its video codec
	no_decoder,        // the decoder cannot be set up
	abandoned,         // the caller gave up on the count
};

struct clip_probe {
	// 0: no path given; -1: the clip cannot be opened or decoded;
	// otherwise the number of pictures decoded from its video stream.
	int count = 0;
	// The video stream's average frame rate (0/0 when it states none).
	AVRational frame_rate = {0, 0};
	// When each picture is due, for a clip whose timestamps do not keep to
	// frame_rate (none for a clip of constant rate: see clip-schedule.h).
	clip_schedule_ptr schedule;
	// The video stream's own duration in milliseconds, or -1 when unknown.
	int64_t stream_duration_ms = -1;
	// How its pictures are turned to stand upright.
	clip_orientation orientation;
	// Damaged data was met: the count is that of a decoder without frame
	// threads, and a playback must not use them either.
	bool damaged = false;
	// For a count of -1: what failed, and FFmpeg's words for it (or the
	// codec's name).
	probe_failure failure = probe_failure::none;
	std::string reason;
};

// Opens and decodes the whole video stream of the clip at path. Results for
// local files are cached by path, size and modification time, so a settings
// change that keeps the clip does not decode it again.
// A probe gives up soon after *abandon turns true (its result is then -1,
// abandoned, and not cached).
clip_probe probe_clip(const char *path, const std::atomic<bool> *abandon = nullptr);

// The count alone (see clip_probe::count).
int count_clip_frames(const char *path);

// The clip's length in milliseconds: up to the end of its last picture for
// a clip with a schedule; otherwise from its picture count and frame rate,
// or from the stream's duration when it states no frame rate; -1 when
// neither is known (the clip is then treated as no clip).
int64_t clip_duration_ms(uint64_t frame_count, const clip_probe &probe);

// Forgets every cached probe (tests).
void clip_probe_cache_clear();
