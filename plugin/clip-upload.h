#pragma once

// The render thread's side of a run: the picture due at an output frame
// taken from the current playback's queue and uploaded into the record's
// reusable textures, inside the graphics context.

#include <obs-module.h>

#include <cstddef>
#include <cstdint>

struct quorvel_transition;

struct clip_upload {
	bool uploaded = false;  // a new picture is in the upload textures (and its matte)
	bool ended = false;     // the run's playback has no picture after the drawn one
	bool converted = false; // its planes were drawn into the RGBA texture
	size_t bytes = 0;       // written into textures
};
// Uploads the newest picture of the run that is not after the due one
// (1-based) into the upload textures, and turns its planes into RGBA when
// the pictures are (converts_pictures) for an output of cx x cy.
clip_upload upload_clip_picture(quorvel_transition *tr, uint64_t due, uint32_t cx, uint32_t cy);
// The texture holding the matte of the picture on screen (tr->front) for a
// separate matte file; none when that picture has no matte.
gs_texture_t *front_matte_texture(quorvel_transition *tr);
// Empties the clip layer (unless it shows the placeholder), destroys the
// upload textures and the RGBA one, and lets the picture drawn last go.
void release_upload_textures(quorvel_transition *tr);
// Whether any of those textures or that picture is held.
bool holds_upload_textures(const quorvel_transition *tr);
