#pragma once

// The engine's one way to log: every line carries the module's prefix, so
// that a host log mixing FFmpeg's own messages with ours tells them apart.

extern "C" {
#include <libavutil/log.h>
}

// FFmpeg's reason for an error code, for messages.
struct ff_error_text {
	char text[64] = {0};
	explicit ff_error_text(int code);
};

// av_log(nullptr, level, ...) behind the prefix "[quorvel] ".
void ff_log(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
// "<what> <input> (<FFmpeg's reason for code>)" at AV_LOG_ERROR, or at level.
void ff_log_failure(const char *what, const char *input, int code, int level = AV_LOG_ERROR);
