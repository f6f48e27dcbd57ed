#pragma once

// The state of one "quorvel_transition" source.
//
// Threads: the host calls create, update, properties and destroy on its
// user-interface thread, render on its graphics thread inside the graphics
// context, and the mix weights on its audio thread. The playback engine
// calls clip_frame_callback on a thread of its own.

#include <obs-module.h>
#include <graphics/image-file.h>

#include "clip-matte.h"
#include "clip-orientation.h"
#include "clip-picture.h"
#include "clip-reaper.h"
#include "clip-runs.h"
#include "clip-schedule.h"
#include "clip-sound.h"
#include "graphics-owners.h"
#include "settings-mailbox.h"

#include <atomic>
#include <cstdint>
#include <memory>

struct quorvel_transition {
	obs_source_t *source; // borrowed from the host
	gs_effect_t *effect;  // kept by the host's graphics subsystem
	gs_eparam_t *a_tex_param;
	gs_eparam_t *b_tex_param;
	gs_eparam_t *clip_u_param;
	gs_eparam_t *clip_v_param;
	// The plane techniques' parameters: the planes, the colour rows (and
	// the alpha row of a packed picture), the scale of a sample to its code
	// range, where a luma point falls in the chroma planes, and whether
	// alpha is sampled.
	gs_eparam_t *y_tex_param;
	gs_eparam_t *u_tex_param;
	gs_eparam_t *v_tex_param;
	gs_eparam_t *uv_tex_param;
	gs_eparam_t *alpha_tex_param;
	gs_eparam_t *colour_r_param;
	gs_eparam_t *colour_g_param;
	gs_eparam_t *colour_b_param;
	gs_eparam_t *alpha_row_param;
	gs_eparam_t *sample_scale_param;
	gs_eparam_t *chroma_scale_param;
	gs_eparam_t *alpha_on_param;
	// The track matte techniques' parameters: the new scene, the texture
	// holding the matte, the rows to its point and its brightness reading.
	gs_eparam_t *new_tex_param;
	gs_eparam_t *matte_tex_param;
	gs_eparam_t *matte_u_param;
	gs_eparam_t *matte_v_param;
	gs_eparam_t *matte_row_param;
	gs_eparam_t *matte_offset_param;

	// The fields below up to schedule are the settings render works with,
	// taken up from the published ones (mailbox.clip) by render alone when
	// their number (generation) changes; activate and deactivate read them
	// on the same graphics thread.
	uint64_t generation;
	float last_t;
	// The clip layer: the placeholder's texture while no clip is loaded,
	// otherwise none or the first of the record's upload textures.
	gs_texture_t *clip_texture;
	image_file_owner placeholder;
	uint64_t cut_frame;
	bool clip_loaded;
	uint64_t frame_count;
	clip_orientation orientation; // how the clip's pictures stand upright
	matte_settings matte;
	clip_orientation matte_orientation; // a separate matte file's

	// Render thread only: how t moved in the renders before (last_t is
	// also set by a settings change, to begin a run): the previous t,
	// whether it went below the one before it, and whether it was 0; and
	// whether the switch is held (pulled back, or not yet begun), showing
	// the old scene alone until t moves forward.
	float previous_t;
	bool stepped_back;
	bool previous_at_start;
	bool held;

	// The picture of the current run drawn last (1-based, 0 for none);
	// render thread only.
	uint64_t frames_shown;
	// The clip's frame rate: each output frame of a run draws the picture
	// due on the run's own timeline.
	AVRational clip_rate;
	// A clip of variable rate: each picture is due at its own time instead
	// (none for a constant rate). Shared with the published settings; it
	// never changes.
	clip_schedule_ptr schedule;
	// Render thread only: the current run's first output frame and the
	// output's frame rate then.
	uint64_t run_start_ns;
	uint32_t output_fps_num;
	uint32_t output_fps_den;

	// Two sets of reusable dynamic textures that clip pictures are
	// uploaded into in turn (render thread only): a picture's planes, or
	// its BGRA in the first. Writing a texture that a draw not yet carried
	// out reads makes the upload wait for the renderer (a CPU renderer runs
	// frames behind), so each picture goes into the set not read last. A
	// picture kept as planes is converted at once, in the same render,
	// into converted (RGBA with straight alpha, at the clip's size), which
	// every frame drawing it samples. clip_texture points at the converted
	// texture, or at the first texture of upload_set (BGRA, or the luma of
	// a clip that is the matte alone), while it shows a picture of the
	// current run (tr->front).
	texture_ptr upload_textures[2][4];
	int upload_set;
	texrender_ptr converted;
	// Render thread only: the host drew a frame of a switch through the
	// transition in this output frame. When it draws the new scene itself
	// instead, no run is in progress: its playback and the textures above
	// go.
	bool switch_drawn;
	// Between the host's start of a switch and its stop; a switch without
	// a track matte is then drawn over one scene drawn straight into the
	// output (quorvel-render.cpp). Set on the thread that starts it.
	std::atomic<bool> switching;
	// A 1x1 transparent texture bound as the clip layer when there is no
	// clip picture, so the effect never samples an unbound texture.
	texture_ptr empty_texture;
	// A separate matte file's pictures, uploaded in turn into two textures
	// (render thread only), and the matte picture in the one drawn from.
	texture_ptr matte_textures[2];
	int matte_set;
	std::shared_ptr<const picture_data> matte_front;

	// The clip's sound of the current run and the scenes' fade, for the
	// audio callbacks (quorvel-audio.cpp). Before the playbacks: their
	// sounds end in it as they go.
	clip_sound_slot sound;

	// The runs and their playbacks, the picture last uploaded (render
	// thread only), and the retired playbacks on their way out.
	runs_exchange runs;
	clip_picture front;
	clip_reaper reaper;

	// Settings on their way from the host to render.
	settings_mailbox mailbox;
};

// Emits "quorvel_ready" (see clip_standby_ready); call without the runs'
// and the mailbox's mutex.
void announce_ready(quorvel_transition *tr);
