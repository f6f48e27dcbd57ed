// Drawing the transition: the scene under the clip layer, and the audio mix.

#include "quorvel-transition.h"

#include <graphics/vec4.h>

// Tells listeners (the preview renderer, benchmarks) what each rendered
// frame shows: the clip picture drawn (0 for none) and the scene under it.
static void report_render(quorvel_transition *tr, uint64_t picture, bool scene_b)
{
	uint8_t stack[128];
	calldata_t data;
	calldata_init_fixed(&data, stack, sizeof(stack));
	calldata_set_int(&data, "picture", tr->clip_texture ? (long long)picture : 0);
	calldata_set_bool(&data, "scene_b", scene_b);
	signal_handler_signal(obs_source_get_signal_handler(tr->source), "quorvel_render", &data);
}

static void quorvel_transition_render(void *data, gs_texture_t *a, gs_texture_t *b, float t,
				      uint32_t cx, uint32_t cy)
{
	auto *tr = static_cast<quorvel_transition *>(data);

	// A new run begins whenever t goes back (and after every update, which
	// sets last_t to 1).
	if (tr->clip_loaded && t < tr->last_t) {
		tr->clip_texture = nullptr;
		tr->last_t = t;
		tr->frames_shown = 0;
		start_clip_playback(tr);
	}

	if (tr->clip_loaded)
		upload_clip_picture(tr);

	// The scene under the clip follows the picture drawn: scene B from the
	// cut-frame-th picture of the run on.
	uint64_t shown = tr->frames_shown.load();
	bool under_b = !(tr->clip_loaded && shown < tr->cut_frame);
	gs_texture_t *scene = under_b ? b : a;
	gs_texture_t *clip = tr->clip_texture ? tr->clip_texture : tr->empty_texture.get();

	report_render(tr, shown, under_b);

	// Clip pictures stand as the clip's display matrix says; the
	// placeholder as it is.
	struct vec4 clip_u, clip_v;
	clip_orientation upright;
	orientation_uv_rows(tr->clip_texture == tr->frame_texture.get() ? tr->orientation : upright,
			    &clip_u, &clip_v);
	gs_effect_set_texture(tr->a_tex_param, scene);
	gs_effect_set_texture(tr->b_tex_param, clip);
	gs_effect_set_vec4(tr->clip_u_param, &clip_u);
	gs_effect_set_vec4(tr->clip_v_param, &clip_v);
	while (gs_effect_loop(tr->effect, "Quorvel"))
		gs_draw_sprite(nullptr, 0, cx, cy);

	tr->last_t = t;
}

void quorvel_transition_video_render(void *data, gs_effect_t *)
{
	auto *tr = static_cast<quorvel_transition *>(data);
	obs_transition_video_render(tr->source, quorvel_transition_render);
}

float mix_a(void *, float t)
{
	return 1.0f - t;
}

float mix_b(void *, float t)
{
	return t;
}

bool quorvel_transition_audio_render(void *data, uint64_t *ts_out,
				     struct obs_source_audio_mix *audio, uint32_t mixers,
				     size_t channels, size_t sample_rate)
{
	auto *tr = static_cast<quorvel_transition *>(data);
	return obs_transition_audio_render(tr->source, ts_out, audio, mixers, channels, sample_rate,
					   mix_a, mix_b);
}
