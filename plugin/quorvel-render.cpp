// Drawing the transition: the scene under the clip layer and the clip
// picture due at each output frame.

#include "quorvel-transition.h"

#include <graphics/vec4.h>

// Tells listeners (the preview renderer, benchmarks) what each rendered
// frame shows: the clip picture drawn (0 for none), the scene under it and
// the picture due at that frame (0 when no clip is playing).
static void report_render(quorvel_transition *tr, uint64_t picture, bool scene_b, uint64_t due)
{
	uint8_t stack[160];
	calldata_t data;
	calldata_init_fixed(&data, stack, sizeof(stack));
	calldata_set_int(&data, "picture", tr->clip_texture ? (long long)picture : 0);
	calldata_set_bool(&data, "scene_b", scene_b);
	calldata_set_int(&data, "due", (long long)due);
	signal_handler_signal(obs_source_get_signal_handler(tr->source), "quorvel_render", &data);
}

static void begin_run(quorvel_transition *tr, float t)
{
	tr->clip_texture = nullptr;
	tr->last_t = t;
	tr->frames_shown = 0;
	tr->front.number = 0;
	struct obs_video_info ovi = {};
	obs_get_video_info(&ovi);
	tr->output_fps_num = ovi.fps_num;
	tr->output_fps_den = ovi.fps_den;
	tr->run_start_ns = obs_get_video_frame_time();
	start_clip_playback(tr);
}

// The clip picture due at this output frame of the run (1-based): the k-th
// frame from the run's first (k from 0) draws picture floor(k * r / R) + 1
// for a clip of rate r on an output of rate R. Frames the host skipped still
// count, so a lagging output stays on the clip's timeline.
static uint64_t due_picture(const quorvel_transition *tr)
{
	if (!tr->output_fps_num || !tr->output_fps_den || tr->clip_rate.num <= 0 ||
	    tr->clip_rate.den <= 0)
		return 1;
	uint64_t now = obs_get_video_frame_time();
	uint64_t elapsed = now > tr->run_start_ns ? now - tr->run_start_ns : 0;
	// Output frames since the run's first, rounded to the nearest frame.
	double frame_ns = 1e9 * double(tr->output_fps_den) / double(tr->output_fps_num);
	uint64_t k = uint64_t(double(elapsed) / frame_ns + 0.5);
	unsigned __int128 num =
	    (unsigned __int128)k * uint64_t(tr->clip_rate.num) * tr->output_fps_den;
	unsigned __int128 den = (unsigned __int128)uint64_t(tr->clip_rate.den) * tr->output_fps_num;
	return uint64_t(num / den) + 1;
}

// The clip layer of this frame: the due picture, or the newest ready one
// before it when the machine is late; empty after the last picture's
// interval.
static uint64_t draw_clip_layer(quorvel_transition *tr)
{
	uint64_t due = due_picture(tr);
	if (due > tr->frame_count) {
		tr->clip_texture = nullptr;
		return due;
	}
	clip_upload upload = upload_clip_picture(tr, due);
	if (upload.ended && tr->front.number < due)
		tr->clip_texture = nullptr; // the clip had fewer pictures than counted
	else if (tr->front.number < due)
		tr->late_frames++;
	return due;
}

// Binds the planes of the picture on screen and its colour rows; the
// technique that converts them.
static const char *bind_planes(quorvel_transition *tr)
{
	const plane_picture &picture = tr->front.planes;
	texture_ptr *set = tr->plane_textures[tr->plane_set];
	bool nv12 = picture.format.layout == plane_layout::nv12;
	gs_effect_set_texture(tr->y_tex_param, set[0].get());
	if (nv12) {
		gs_effect_set_texture(tr->uv_tex_param, set[1].get());
	} else {
		gs_effect_set_texture(tr->u_tex_param, set[1].get());
		gs_effect_set_texture(tr->v_tex_param, set[2].get());
	}
	gs_effect_set_texture(tr->alpha_tex_param,
			      picture.format.alpha ? set[3].get() : set[0].get());
	gs_eparam_t *rows[3] = {tr->colour_r_param, tr->colour_g_param, tr->colour_b_param};
	for (int r = 0; r < 3; r++) {
		struct vec4 row;
		vec4_set(&row, picture.colour.rows[r][0], picture.colour.rows[r][1],
			 picture.colour.rows[r][2], picture.colour.rows[r][3]);
		gs_effect_set_vec4(rows[r], &row);
	}
	// A 16-bit texel reads code / 65535; the rows want code / max code.
	int bits = picture.format.bits;
	float scale = bits > 8 ? 65535.0f / float((1 << bits) - 1) : 1.0f;
	gs_effect_set_float(tr->sample_scale_param, scale);
	gs_effect_set_float(tr->alpha_on_param, picture.format.alpha ? 1.0f : 0.0f);
	return nv12 ? "QuorvelNV12" : "QuorvelPlanar";
}

static void quorvel_transition_render(void *data, gs_texture_t *a, gs_texture_t *b, float t,
				      uint32_t cx, uint32_t cy)
{
	auto *tr = static_cast<quorvel_transition *>(data);
	adopt_settings(tr);

	// A new run begins whenever t goes back (and after every update, which
	// sets last_t to 1).
	if (tr->clip_loaded && t < tr->last_t)
		begin_run(tr, t);

	uint64_t due = tr->clip_loaded ? draw_clip_layer(tr) : 0;

	// The scene under the clip follows the picture drawn: scene B from the
	// cut-frame-th picture of the run on.
	uint64_t shown = tr->frames_shown.load();
	bool under_b = !(tr->clip_loaded && shown < tr->cut_frame);
	gs_texture_t *scene = under_b ? b : a;
	gs_texture_t *clip = tr->clip_texture ? tr->clip_texture : tr->empty_texture.get();

	report_render(tr, shown, under_b, due);
	bool planes =
	    tr->clip_texture && tr->clip_texture == tr->plane_textures[tr->plane_set][0].get();
	// Clip pictures stand as the clip's display matrix says; the
	// placeholder as it is.
	struct vec4 clip_u, clip_v;
	clip_orientation upright;
	bool picture = planes || tr->clip_texture == tr->frame_texture.get();
	orientation_uv_rows(picture ? tr->orientation : upright, &clip_u, &clip_v);
	gs_effect_set_texture(tr->a_tex_param, scene);
	gs_effect_set_texture(tr->b_tex_param, clip);
	gs_effect_set_vec4(tr->clip_u_param, &clip_u);
	gs_effect_set_vec4(tr->clip_v_param, &clip_v);
	const char *technique = planes ? bind_planes(tr) : "Quorvel";
	while (gs_effect_loop(tr->effect, technique))
		gs_draw_sprite(nullptr, 0, cx, cy);

	tr->last_t = t;
}

void quorvel_transition_video_render(void *data, gs_effect_t *)
{
	auto *tr = static_cast<quorvel_transition *>(data);
	obs_transition_video_render(tr->source, quorvel_transition_render);
}
