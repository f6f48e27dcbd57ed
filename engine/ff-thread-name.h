#pragma once

// Names the calling thread as tools (top, perf, gdb) show it. A thread
// inherits its creator's name otherwise, and the engine's threads are made
// from the host's graphics thread: they would pass for it.

#if defined(__linux__)
#include <pthread.h>
#endif

// At most 15 characters on Linux.
inline void ff_name_thread(const char *name)
{
#if defined(__linux__)
	pthread_setname_np(pthread_self(), name);
#else
	(void)name;
#endif
}
