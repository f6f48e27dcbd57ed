// Converting a picture's planes into the kept RGBA texture (see
// clip-convert.h).

#include "clip-convert.h"

#include "clip-matte.h"
#include "quorvel-transition.h"

#include <graphics/vec2.h>
#include <graphics/vec4.h>

extern "C" {
#include <libavutil/rational.h>
}

static void set_row(gs_eparam_t *param, const float row[4])
{
	struct vec4 value;
	vec4_set(&value, row[0], row[1], row[2], row[3]);
	gs_effect_set_vec4(param, &value);
}

// Where a point of the luma plane falls in a chroma plane: a chroma plane
// of an odd size covers one luma column (or row) more than the picture.
static void set_chroma_scale(quorvel_transition *tr, const plane_format &format,
			     const AVFrame *frame)
{
	plane_texture chroma = plane_texture_of(format, frame->width, frame->height, 1);
	struct vec2 scale;
	vec2_set(&scale, 1.0f, 1.0f);
	if (format.layout != plane_layout::packed) {
		scale.x = float(frame->width) / float(chroma.width << format.chroma_x);
		scale.y = float(frame->height) / float(chroma.height << format.chroma_y);
	}
	gs_effect_set_vec2(tr->chroma_scale_param, &scale);
}

plane_reading bind_front_planes(quorvel_transition *tr)
{
	const plane_picture &picture = tr->front.planes;
	const plane_format &format = picture.format;
	texture_ptr *set = tr->upload_textures[tr->upload_set];

	set_row(tr->colour_r_param, picture.colour.rows[0]);
	set_row(tr->colour_g_param, picture.colour.rows[1]);
	set_row(tr->colour_b_param, picture.colour.rows[2]);
	set_row(tr->alpha_row_param, picture.colour.alpha);
	gs_effect_set_float(tr->alpha_on_param, format.alpha ? 1.0f : 0.0f);
	gs_effect_set_float(tr->sample_scale_param, plane_sample_scale(format));
	set_chroma_scale(tr, format, picture.frame.get());

	// Every sampler of the technique gets a texture (alpha_tex one that is
	// not sampled for alpha when the picture has none).
	gs_effect_set_texture(tr->y_tex_param, set[0].get());
	gs_effect_set_texture(tr->alpha_tex_param,
			      format.alpha && format.planes == 4 ? set[3].get() : set[0].get());
	switch (format.layout) {
	case plane_layout::packed:
		gs_effect_set_texture(tr->b_tex_param, set[0].get());
		return plane_reading::packed;
	case plane_layout::nv12:
		gs_effect_set_texture(tr->uv_tex_param, set[1].get());
		return plane_reading::nv12;
	default:
		gs_effect_set_texture(tr->u_tex_param, set[1].get());
		gs_effect_set_texture(tr->v_tex_param, set[2].get());
		return plane_reading::planar;
	}
}

bool converts_pictures(const quorvel_transition *tr, uint32_t cx, uint32_t cy)
{
	const AVFrame *frame = tr->front.planes.frame.get();
	if (!frame || tr->clip_rate.num <= 0 || tr->clip_rate.den <= 0 || !tr->output_fps_num ||
	    !tr->output_fps_den)
		return true;
	// Drawing from the planes reads about four plane texels at every
	// output pixel of every frame; converting first reads them once per
	// clip pixel of every picture, then one RGBA texel per output pixel
	// (the scene's read is in both). It costs less when the clip brings
	// under three quarters of the pixels per second that the output draws.
	double clip = double(frame->width) * double(frame->height) * av_q2d(tr->clip_rate);
	double output =
	    double(cx) * double(cy) * double(tr->output_fps_num) / double(tr->output_fps_den);
	return 4.0 * clip < 3.0 * output;
}

// Draws the bound planes over the whole target, one texel a pixel. The
// target takes the converted texel as it is: no blending with what it held,
// no sRGB encoding.
static void draw_conversion(quorvel_transition *tr, const char *technique, uint32_t cx, uint32_t cy)
{
	struct vec4 u, v;
	rect_uv_rows(clip_orientation{}, picture_rect{}, &u, &v);
	gs_effect_set_vec4(tr->clip_u_param, &u);
	gs_effect_set_vec4(tr->clip_v_param, &v);

	bool srgb = gs_framebuffer_srgb_enabled();
	gs_enable_framebuffer_srgb(false);
	gs_blend_state_push();
	gs_enable_blending(false);
	gs_enable_color(true, true, true, true);
	gs_ortho(0.0f, float(cx), 0.0f, float(cy), -100.0f, 100.0f);
	while (gs_effect_loop(tr->effect, technique))
		gs_draw_sprite(nullptr, 0, cx, cy);
	gs_blend_state_pop();
	gs_enable_framebuffer_srgb(srgb);
}

gs_texture_t *convert_front_picture(quorvel_transition *tr)
{
	const AVFrame *frame = tr->front.planes.frame.get();
	if (!tr->front.planar || !frame || !tr->upload_textures[tr->upload_set][0])
		return nullptr;
	if (!tr->converted)
		tr->converted.reset(gs_texrender_create(GS_RGBA_UNORM, GS_ZS_NONE));
	if (!tr->converted)
		return nullptr;
	uint32_t cx = uint32_t(frame->width);
	uint32_t cy = uint32_t(frame->height);
	static const char *const techniques[] = {"ConvertPlanar", "ConvertNV12", "ConvertPacked"};
	const char *technique = techniques[int(bind_front_planes(tr))];
	// Chroma planes of the picture's own size are read a texel a pixel too.
	const plane_format &format = tr->front.planes.format;
	if (format.layout == plane_layout::planar && !format.chroma_x && !format.chroma_y)
		technique = "ConvertPlanarFull";

	gs_viewport_push();
	gs_projection_push();
	gs_matrix_push();
	gs_matrix_identity();
	gs_texrender_reset(tr->converted.get());
	bool drawn = gs_texrender_begin(tr->converted.get(), cx, cy);
	if (drawn) {
		draw_conversion(tr, technique, cx, cy);
		gs_texrender_end(tr->converted.get());
	}
	gs_matrix_pop();
	gs_projection_pop();
	gs_viewport_pop();
	return drawn ? converted_texture(tr) : nullptr;
}

gs_texture_t *converted_texture(const quorvel_transition *tr)
{
	return tr->converted ? gs_texrender_get_texture(tr->converted.get()) : nullptr;
}
