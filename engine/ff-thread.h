#pragma once

// The one way the engine and the module start and join their threads: the
// thread names itself first (tools show that name, not its creator's), and a
// system that cannot start a thread gives false instead of throwing across
// a host callback or an engine call.

#include "ff-thread-name.h"

#include <exception>
#include <thread>
#include <utility>

// name must outlive the thread (a string literal); at most 15 characters.
template <class Body> bool ff_thread_start(std::thread &thread, const char *name, Body &&body)
{
	try {
		thread = std::thread([name, body = std::forward<Body>(body)]() mutable {
			ff_name_thread(name);
			body();
		});
	} catch (const std::exception &) {
		return false;
	}
	return true;
}

// Waits for a thread that was started; harmless for one that never was or
// was joined already. Never from the thread itself.
inline void ff_thread_join(std::thread &thread)
{
	if (!thread.joinable())
		return;
	try {
		thread.join();
	} catch (const std::exception &) {
	}
}
