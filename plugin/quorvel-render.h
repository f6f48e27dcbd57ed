#pragma once

// Drawing the transition: the scene under the clip layer and the clip
// picture due at each output frame. Graphics thread, inside the graphics
// context.

#include <obs.h>

#include <cstdint>

extern "C" {
#include <libavutil/rational.h>
}

void quorvel_transition_video_render(void *data, gs_effect_t *effect);
// The host starts and stops a switch through the transition (any thread).
void quorvel_transition_switch_start(void *data);
void quorvel_transition_switch_stop(void *data);

// The clip picture due at the k-th output frame of a run (1-based, k from
// 0): picture floor(k * r / R) + 1 for a clip of rate r on an output of
// rate out_num / out_den. 1 without both rates; UINT64_MAX (past any clip)
// where the picture's number would not fit.
uint64_t due_picture_at(uint64_t k, AVRational clip_rate, uint32_t out_num, uint32_t out_den);
