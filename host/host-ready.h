#pragma once

// The host's ready watch: whether a "quorvel_transition" has its next run's
// first picture converted and waiting, with its settings applied (the
// module's "quorvel_ready" signal and "quorvel_is_ready" procedure).

#include <obs.h>

#include <chrono>

namespace quorvel_host {

// Waits until the transition is ready; false on timeout.
bool wait_until_ready(obs_source_t *transition, std::chrono::milliseconds limit);
// Whether it is ready now (the "quorvel_is_ready" procedure).
bool transition_ready(obs_source_t *transition);

} // namespace quorvel_host
