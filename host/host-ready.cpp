/*
 * Finds out whether a transition is ready by calling its procedure, and waits by asking again
 * after each signal. The signal only wakes the waiter; the result comes from the procedure.
 */
#include "host-ready.h"

#include <condition_variable>
#include <mutex>

namespace quorvel_host {

namespace {

// Notes each "quorvel_ready" signal while connected.
struct ready_watch {
	std::mutex mutex;
	std::condition_variable cond;
	bool fired = false; // guarded by mutex

	static void on_ready(void *data, calldata_t *)
	{
		auto *w = static_cast<ready_watch *>(data);
		std::lock_guard lock(w->mutex);
		w->fired = true;
		w->cond.notify_all();
	}
};

} // namespace

bool transition_ready(obs_source_t *transition)
{
	// Starts empty; a missing "ready" value reads as false.
	calldata_t cd = {};
	proc_handler_call(obs_source_get_proc_handler(transition), "quorvel_is_ready", &cd);
	bool ready = calldata_bool(&cd, "ready");
	calldata_free(&cd);
	return ready;
}

bool wait_until_ready(obs_source_t *transition, std::chrono::milliseconds limit)
{
	ready_watch w;
	signal_handler_t *signals = obs_source_get_signal_handler(transition);
	// Connected before the first question, so readiness arriving just after a "no" still wakes the
	// wait.
	signal_handler_connect(signals, "quorvel_ready", ready_watch::on_ready, &w);
	// One deadline for all rounds: repeated signals do not extend the limit.
	auto deadline = std::chrono::steady_clock::now() + limit;
	bool ready = false;
	for (;;) {
		// A signal between the clear and the question is seen by the wait.
		{
			std::lock_guard lock(w.mutex);
			w.fired = false;
		}
		if ((ready = transition_ready(transition)))
			break;
		std::unique_lock lock(w.mutex);
		if (!w.cond.wait_until(lock, deadline, [&w] { return w.fired; }))
			break;
	}
	// w lives on this stack frame, so the callback must be disconnected before returning.
	signal_handler_disconnect(signals, "quorvel_ready", ready_watch::on_ready, &w);
	return ready;
}

} // namespace quorvel_host
