#pragma once

// A signal an engine object calls through a plain function pointer (the
// frame ring's ready, the packet queue's room): counts its calls and lets a
// test thread sleep until the next one.

#include <chrono>
#include <condition_variable>
#include <mutex>

struct counted_signal {
	std::mutex mutex;
	std::condition_variable cond;
	int calls = 0; // guarded by mutex

	static void notify(void *opaque)
	{
		auto *self = (counted_signal *)opaque;
		std::lock_guard<std::mutex> lock(self->mutex);
		self->calls++;
		self->cond.notify_all();
	}

	int count()
	{
		std::lock_guard<std::mutex> lock(mutex);
		return calls;
	}

	// Waits for a call beyond the seen-th.
	bool wait_beyond(int seen, std::chrono::milliseconds timeout = std::chrono::seconds(10))
	{
		std::unique_lock<std::mutex> lock(mutex);
		return cond.wait_for(lock, timeout, [&] { return calls > seen; });
	}
};
