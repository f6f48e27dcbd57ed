#pragma once

// A clip picture kept as its planes, drawn from them or turned into RGBA
// once, when it is uploaded, at the clip's own size; every output frame
// that draws it then samples that texture. Render thread only, inside the
// graphics context.

#include <obs-module.h>

struct quorvel_transition;

// How the effect reads the planes of a picture.
enum class plane_reading { planar, nv12, packed };
// Binds the front picture's planes, in the upload set it went to, and its
// colour rows.
plane_reading bind_front_planes(quorvel_transition *tr);
// Whether each picture is turned into RGBA first, for an output of cx x
// cy: where that reads fewer texels than drawing every frame from the
// planes (a clip slower or smaller than the output), not where the planes
// are drawn about once a picture at no fewer pixels than the clip has.
bool converts_pictures(const quorvel_transition *tr, uint32_t cx, uint32_t cy);

// Converts the front picture's planes, just uploaded, into the record's
// RGBA texture (straight alpha, in the coded picture's orientation). Its
// texture, or none when it could not be made.
gs_texture_t *convert_front_picture(quorvel_transition *tr);
// The RGBA texture of the front picture; none before any conversion.
gs_texture_t *converted_texture(const quorvel_transition *tr);
