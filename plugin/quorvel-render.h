#pragma once

// Drawing the transition: the scene under the clip layer and the clip
// picture due at each output frame. Graphics thread, inside the graphics
// context.

#include <obs.h>

void quorvel_transition_video_render(void *data, gs_effect_t *effect);
