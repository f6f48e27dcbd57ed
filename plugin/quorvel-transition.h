#pragma once

// The state of one "quorvel_transition" source and the functions that the
// module's callback files share.
//
// Threads: the host calls create, update, properties and destroy on its
// user-interface thread, render on its graphics thread inside the graphics
// context, and the mix weights on its audio thread. The playback engine
// calls clip_frame_callback on a thread of its own.

#include <obs-module.h>
#include <graphics/image-file.h>

#include "clip-matte.h"
#include "clip-orientation.h"
#include "clip-player.h"
#include "clip-sound.h"
#include "graphics-owners.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <cstdint>
#include <string>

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

	// The fields below up to clip_rate are the settings render works with,
	// taken up from the published ones (exchange.clip) by render alone when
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

	// The picture of the current run drawn last (1-based, 0 for none);
	// render thread only.
	std::atomic<uint64_t> frames_shown;
	// The clip's frame rate: each output frame of a run draws the picture
	// due on the run's own timeline.
	AVRational clip_rate;
	// Render thread only: the current run's first output frame and the
	// output's frame rate then.
	uint64_t run_start_ns;
	uint32_t output_fps_num;
	uint32_t output_fps_den;
	// Output frames that drew an earlier picture than the due one, because
	// the due one was not converted in time.
	std::atomic<uint64_t> late_frames;

	// Two sets of reusable dynamic textures that clip pictures are uploaded
	// into in turn (render thread only): a picture's planes, or its BGRA in
	// the first. clip_texture points at the first texture of upload_set
	// while it shows a picture of the current run (tr->front).
	texture_ptr upload_textures[2][4];
	int upload_set;
	// A 1x1 transparent texture bound as the clip layer when there is no
	// clip picture, so the effect never samples an unbound texture.
	texture_ptr empty_texture;
	// A separate matte file's pictures, uploaded in turn into two textures
	// (render thread only), and the matte picture in the one drawn from.
	texture_ptr matte_textures[2];
	int matte_set;
	std::shared_ptr<const picture_data> matte_front;

	// Pictures from the playback of the current run (see clip-player.h),
	// the picture last uploaded (render thread only), and the retired
	// playbacks on their way out.
	clip_exchange exchange;
	clip_picture front;
	clip_reaper reaper;

	// The placeholder read by the worker for settings without a clip, its
	// texture made by render when it takes the settings up (guarded by
	// exchange.mutex).
	image_file_owner next_placeholder;
	// Probes and prepares new settings, so that applying them never stalls
	// the host's graphics thread (see quorvel-settings.cpp).
	std::thread settings_worker;

	// The clip's sound of the current run and the scenes' fade, for the
	// audio callbacks (quorvel-audio.cpp).
	clip_sound_slot sound;
};

// Module-wide values (quorvel-module.cpp).
extern obs_module_t *module_pointer;
extern lookup_t *module_lookup;
const char *module_text(const char *key);

// quorvel-module.cpp
const char *quorvel_transition_get_name(void *type_data);

// quorvel-lifecycle.cpp
void *quorvel_transition_create(obs_data_t *settings, obs_source_t *source);
void quorvel_transition_destroy(void *data);
void quorvel_transition_activate(void *data);
void quorvel_transition_deactivate(void *data);
void load_placeholder_image(quorvel_transition *tr);
// Frees the placeholder image and destroys the upload textures; call inside
// the graphics context.
void release_clip_layer(quorvel_transition *tr);

// quorvel-settings.cpp
void quorvel_transition_get_defaults(obs_data_t *settings);
// Probes and prepares the settings and publishes them, waiting for the
// clip's first pictures (create uses it directly); the caller announces
// them once nothing marks them as still being prepared.
void apply_settings(quorvel_transition *tr, obs_data_t *settings);
// Writes what the latest prepared settings found into the given settings
// (the source's own; none: fetched from the source only when there is
// something to write); false when there was nothing to write. Call on the
// thread the host applies settings on.
bool write_back_settings(quorvel_transition *tr, obs_data_t *settings);
// Each output frame's tick: writes back prepared settings, then announces
// them.
void quorvel_transition_tick(void *data, float seconds);
bool start_settings_worker(quorvel_transition *tr);
void stop_settings_worker(quorvel_transition *tr);
// Render thread: takes up newly published settings, starting over.
void adopt_settings(quorvel_transition *tr);
obs_properties_t *quorvel_transition_get_properties(void *data);
void quorvel_transition_update(void *data, obs_data_t *settings);
bool quorvel_path_modified(obs_properties_t *props, obs_property_t *property, obs_data_t *settings);
// A local clip file that is not there (an empty path or a URL never is).
bool clip_file_missing(const char *path);

// quorvel-render.cpp
void quorvel_transition_video_render(void *data, gs_effect_t *effect);
bool quorvel_transition_audio_render(void *data, uint64_t *ts_out,
				     struct obs_source_audio_mix *audio, uint32_t mixers,
				     size_t channels, size_t sample_rate);
void quorvel_transition_enum_sources(void *data, obs_source_enum_proc_t enum_callback, void *param);
float mix_a(void *data, float t);
float mix_b(void *data, float t);

// quorvel-playback.cpp
bool start_clip_playback(quorvel_transition *tr);
// Opens the clip ahead of the next run and holds it after its first
// pictures, so that the run starts with them on screen. Keeps a standby
// that is already there unless replace is set.
void prepare_clip_standby(quorvel_transition *tr, bool replace);
// A standby for the given clip that nobody else knows of yet, started; none
// when the engine cannot make one.
clip_player *open_clip_standby(quorvel_transition *tr, const clip_state &clip);
// Waits up to the limit until the player holds its first picture or has
// ended; false when it did not or the transition is going away (or newer
// settings wait).
bool wait_clip_player_ready(quorvel_transition *tr, clip_player *player,
			    std::chrono::milliseconds limit);
// Makes the player the standby (retiring the one there); none leaves none.
void install_clip_standby(quorvel_transition *tr, clip_player *player);
void retire_clip_player(quorvel_transition *tr, clip_player *player);
// True when the standby holds its first picture, converted: the next run can
// start with it on screen. The "quorvel_ready" signal tells when it becomes
// so.
bool clip_standby_ready(quorvel_transition *tr);
// Emits "quorvel_ready"; call without the exchange's lock.
void announce_ready(quorvel_transition *tr);
// Stops the current playback (and the standby unless keep_standby) so that
// they deliver nothing more; never waits for playback threads. Safe inside
// the graphics context.
void stop_clip_playback(quorvel_transition *tr, bool keep_standby);
// Waits until every playback this record ever started is gone.
void wait_clip_playbacks(quorvel_transition *tr);
struct clip_upload {
	bool uploaded = false; // a new picture is in the upload textures (and its matte)
	bool ended = false;    // the run's playback has no picture after the drawn one
	size_t bytes = 0;      // written into textures
};
// Render thread, inside the graphics context: uploads the newest picture of
// the run that is not after the due one (1-based) into the upload textures.
clip_upload upload_clip_picture(quorvel_transition *tr, uint64_t due);
// The texture holding the matte of the picture on screen (tr->front) for a
// separate matte file; none when that picture has no matte.
gs_texture_t *front_matte_texture(quorvel_transition *tr);
// Inside the graphics context: empties the clip layer, destroys the upload
// textures and lets the picture drawn last go.
void release_upload_textures(quorvel_transition *tr);
