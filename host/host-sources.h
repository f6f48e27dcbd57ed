#pragma once

// The host's own scene sources (ids in headless-host.h).

#include <obs.h>

namespace quorvel_host {

// Registers both source types; called once after each obs_startup.
void register_host_sources();

// Whether an image source of the host holds a loaded picture.
bool host_image_loaded(obs_source_t *source);

} // namespace quorvel_host
