#pragma once

// Names the calling thread as tools (top, perf, gdb, a Windows debugger)
// show it. A thread inherits its creator's name otherwise, and the engine's
// threads are made from the host's graphics thread: they would pass for it.
//
// The engine's one platform file: naming a thread has no portable form, and
// the engine links FFmpeg alone (no libobs to lend os_set_thread_name). The
// POSIX half is here; Windows's is ff-thread-name-windows.cpp, so that no
// header of the core brings in windows.h.

#if defined(_WIN32)
// At most 15 characters, as on Linux.
void ff_name_thread(const char *name);
#else
#if defined(__linux__) || defined(__APPLE__)
#include <pthread.h>
#endif

// At most 15 characters on Linux.
inline void ff_name_thread(const char *name)
{
#if defined(__linux__)
	pthread_setname_np(pthread_self(), name);
#elif defined(__APPLE__)
	pthread_setname_np(name);
#else
	(void)name;
#endif
}
#endif
