#pragma once

// Engine assertion for programming errors such as a missing required
// argument. In debug builds a failed check logs its condition with the
// source file and line and aborts; with NDEBUG it compiles to nothing and
// the condition is not evaluated.
//
//	FF_ASSERT(timer != NULL);

#include <cstdlib>
#include <cstring>

#include "ff-log.h"

[[noreturn]] inline void ff_assert_fail(const char *condition, const char *file, int line)
{
	const char *name = std::strrchr(file, '/');
	ff_log(AV_LOG_FATAL, "Assertion %s failed at %s:%d\n", condition, name ? name + 1 : file,
	       line);
	std::abort();
}

#ifndef NDEBUG
#define FF_ASSERT(condition)                                                                       \
	do {                                                                                       \
		if (!(condition))                                                                  \
			ff_assert_fail(#condition, __FILE__, __LINE__);                            \
	} while (0)
#else
#define FF_ASSERT(condition)                                                                       \
	do {                                                                                       \
		(void)sizeof(!(condition));                                                        \
	} while (0)
#endif
