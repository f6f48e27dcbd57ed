#pragma once

// The transition's life: create, destroy, activate and deactivate.

#include <obs.h>

void *quorvel_transition_create(obs_data_t *settings, obs_source_t *source);
void quorvel_transition_destroy(void *data);
void quorvel_transition_activate(void *data);
void quorvel_transition_deactivate(void *data);
