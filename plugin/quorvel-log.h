#pragma once

// The module's one way to log: blog with the module's prefix on every line,
// so that a user's log shows where a line comes from.

#include <util/base.h>

#if defined(__GNUC__) || defined(__clang__)
#define QUORVEL_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define QUORVEL_PRINTF(f, a)
#endif

void quorvel_log(int level, const char *format, ...) QUORVEL_PRINTF(2, 3);
