#pragma once

// The transition's settings: their defaults, the property sheet, and
// applying them (the clip's probe and its standby).

#include <obs.h>

struct quorvel_transition;
class image_file_owner;

void quorvel_transition_get_defaults(obs_data_t *settings);
obs_properties_t *quorvel_transition_get_properties(void *data);
// The host applies a video source's settings on its graphics thread: they
// go to the settings worker (settings-mailbox.h).
void quorvel_transition_update(void *data, obs_data_t *settings);
// Each output frame's tick: writes back prepared settings, then announces
// them.
void quorvel_transition_tick(void *data, float seconds);
// Probes and prepares the settings and publishes them, waiting for the
// clip's first pictures (create uses it directly); the caller announces
// them once nothing marks them as still being prepared.
void apply_settings(quorvel_transition *tr, obs_data_t *settings);
// Reads the picture shown while no clip is loaded (no texture yet; any
// thread).
void read_placeholder(image_file_owner *image);
