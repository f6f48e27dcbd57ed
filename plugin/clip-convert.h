#pragma once

// A clip picture kept as its planes turned into RGBA once, when it is
// uploaded, at the clip's own size; every output frame that draws it then
// samples that texture. Render thread only, inside the graphics context.

#include <obs-module.h>

struct quorvel_transition;

// Converts the front picture's planes, just uploaded, into the record's
// RGBA texture (straight alpha, in the coded picture's orientation). Its
// texture, or none when it could not be made.
gs_texture_t *convert_front_picture(quorvel_transition *tr);
// The RGBA texture of the front picture; none before any conversion.
gs_texture_t *converted_texture(const quorvel_transition *tr);
