// Create, destroy, activate and deactivate, and the placeholder image shown
// while no clip is loaded.

#include "quorvel-lifecycle.h"

#include "clip-upload.h"
#include "module-text.h"
#include "quorvel-log.h"
#include "quorvel-settings.h"
#include "quorvel-transition.h"

#include <new>

void announce_ready(quorvel_transition *tr)
{
	uint8_t stack[64];
	calldata_t data;
	calldata_init_fixed(&data, stack, sizeof(stack));
	signal_handler_signal(obs_source_get_signal_handler(tr->source), "quorvel_ready", &data);
}

// Whether the next run's first picture is converted and waiting.
static void report_ready(void *data, calldata_t *cd)
{
	calldata_set_bool(cd, "ready", clip_standby_ready(static_cast<quorvel_transition *>(data)));
}

// The preloaded clip's store entry (state "none" without preload), and the
// module's store: the fills it has begun and the bytes it holds.
static void report_preload(void *data, calldata_t *cd)
{
	store_ref entry = published_store(static_cast<quorvel_transition *>(data));
	static const char *const states[] = {"filling", "filled", "failed"};
	const char *state = entry ? states[int(clip_store_status(*entry))] : "none";
	store_size size = entry ? clip_store_size(*entry) : store_size{};
	calldata_set_string(cd, "state", state);
	calldata_set_int(cd, "held", (long long)size.compact);
	calldata_set_int(cd, "raw", (long long)size.raw);
	calldata_set_int(cd, "fills", (long long)clip_store_fills());
	calldata_set_int(cd, "store", (long long)clip_store_held());
}

void *quorvel_transition_create(obs_data_t *settings, obs_source_t *source)
{
	char *path = obs_find_module_file(module_pointer, "quorvel_transition.effect");
	gs_effect_t *effect = nullptr;
	char *errors = nullptr;
	if (path) {
		obs_enter_graphics();
		effect = gs_effect_create_from_file(path, &errors);
		obs_leave_graphics();
	}
	if (!effect) {
		if (path)
			quorvel_log(LOG_ERROR, "Could not find quorvel_transition.effect: %s (%s)",
				    path, errors ? errors : "it does not compile");
		else
			quorvel_log(LOG_ERROR, "Could not find quorvel_transition.effect (it is "
					       "not in the module's data)");
		bfree(errors);
		bfree(path);
		return nullptr;
	}
	bfree(errors);
	bfree(path);

	auto *tr = new (std::nothrow) quorvel_transition{};
	if (!tr)
		return nullptr;
	tr->source = source;
	signal_handler_add(
	    obs_source_get_signal_handler(source),
	    "void quorvel_render(int picture, bool scene_b, int due, int uploaded, "
	    "bool cpu_converted, bool matte, int run_frame, bool stored, bool converted)");
	signal_handler_add(obs_source_get_signal_handler(source), "void quorvel_ready()");
	proc_handler_add(obs_source_get_proc_handler(source),
			 "void quorvel_is_ready(out bool ready)", report_ready, tr);
	proc_handler_add(obs_source_get_proc_handler(source),
			 "void quorvel_preload_state(out string state, out int held, out int raw, "
			 "out int fills, out int store)",
			 report_preload, tr);
	tr->effect = effect;
	tr->a_tex_param = gs_effect_get_param_by_name(effect, "a_tex");
	tr->b_tex_param = gs_effect_get_param_by_name(effect, "b_tex");
	tr->clip_u_param = gs_effect_get_param_by_name(effect, "clip_u");
	tr->clip_v_param = gs_effect_get_param_by_name(effect, "clip_v");
	tr->y_tex_param = gs_effect_get_param_by_name(effect, "y_tex");
	tr->u_tex_param = gs_effect_get_param_by_name(effect, "u_tex");
	tr->v_tex_param = gs_effect_get_param_by_name(effect, "v_tex");
	tr->uv_tex_param = gs_effect_get_param_by_name(effect, "uv_tex");
	tr->alpha_tex_param = gs_effect_get_param_by_name(effect, "alpha_tex");
	tr->colour_r_param = gs_effect_get_param_by_name(effect, "colour_r");
	tr->colour_g_param = gs_effect_get_param_by_name(effect, "colour_g");
	tr->colour_b_param = gs_effect_get_param_by_name(effect, "colour_b");
	tr->alpha_row_param = gs_effect_get_param_by_name(effect, "alpha_row");
	tr->sample_scale_param = gs_effect_get_param_by_name(effect, "sample_scale");
	tr->chroma_scale_param = gs_effect_get_param_by_name(effect, "chroma_scale");
	tr->alpha_on_param = gs_effect_get_param_by_name(effect, "alpha_on");
	tr->new_tex_param = gs_effect_get_param_by_name(effect, "new_tex");
	tr->matte_tex_param = gs_effect_get_param_by_name(effect, "matte_tex");
	tr->matte_u_param = gs_effect_get_param_by_name(effect, "matte_u");
	tr->matte_v_param = gs_effect_get_param_by_name(effect, "matte_v");
	tr->matte_row_param = gs_effect_get_param_by_name(effect, "matte_row");
	tr->matte_offset_param = gs_effect_get_param_by_name(effect, "matte_offset");

	static const uint8_t transparent[4] = {0, 0, 0, 0};
	const uint8_t *planes[1] = {transparent};
	obs_enter_graphics();
	tr->empty_texture.reset(gs_texture_create(1, 1, GS_BGRA, 1, planes, 0));
	obs_leave_graphics();

	// Without its own thread the reaper frees playbacks where they stop.
	clip_reaper_start(&tr->reaper);

	// The first settings are applied here, the clip's first pictures
	// converted before create returns: a switch in the very next frame
	// starts with picture 1. Later settings go to the worker.
	apply_settings(tr, settings);
	write_back_settings(tr, settings);
	announce_ready(tr);
	start_settings_worker(tr);
	return tr;
}

// Frees the placeholder image and destroys the upload textures; call inside
// the graphics context.
static void release_clip_layer(quorvel_transition *tr)
{
	// The placeholder's texture goes only with its image; the upload
	// textures are the record's own. All are harmless to free when empty.
	tr->clip_texture = nullptr;
	tr->placeholder.reset();
	release_upload_textures(tr);
}

static void load_placeholder_image(quorvel_transition *tr)
{
	// Unbind before freeing: render must never see a destroyed texture.
	obs_enter_graphics();
	tr->clip_texture = nullptr;
	tr->placeholder.reset();
	obs_leave_graphics();

	read_placeholder(&tr->placeholder);

	obs_enter_graphics();
	tr->placeholder.upload();
	tr->clip_texture = tr->placeholder.texture();
	obs_leave_graphics();
}

void quorvel_transition_destroy(void *data)
{
	auto *tr = static_cast<quorvel_transition *>(data);

	// Playback threads and the settings worker never wait for the graphics
	// context, so waiting for them here cannot deadlock, even if the host
	// destroys us inside it.
	stop_settings_worker(tr);
	stop_clip_playback(tr, false);
	// Waits until every playback this record ever started is gone.
	clip_reaper_stop(&tr->reaper);

	// The record's textures and image go with it, inside the graphics
	// context.
	delete tr;
}

void quorvel_transition_activate(void *data)
{
	auto *tr = static_cast<quorvel_transition *>(data);
	if (!tr->clip_loaded)
		load_placeholder_image(tr);
	else
		prepare_clip_standby(tr, false);
}

void quorvel_transition_deactivate(void *data)
{
	auto *tr = static_cast<quorvel_transition *>(data);

	// Detaches the playback at once; its threads are joined elsewhere. The
	// standby stays, its first pictures ready for the next switch.
	stop_clip_playback(tr, true);

	obs_enter_graphics();
	release_clip_layer(tr);
	obs_leave_graphics();
}
