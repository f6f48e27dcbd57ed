// Drawing the transition: the scene under the clip layer and the clip
// picture due at each output frame.

#include "quorvel-render.h"

#include "clip-convert.h"
#include "clip-runs.h"
#include "clip-schedule.h"
#include "clip-upload.h"
#include "quorvel-transition.h"
#include "settings-mailbox.h"

#include <graphics/vec4.h>

extern "C" {
#include <libavutil/mathematics.h>
}

// What the clip layer of one rendered frame took.
struct clip_layer {
	uint64_t due = 0;         // the picture due (0 when no clip is playing)
	long long run_frame = -1; // output frames since the run's first (-1: no run)
	size_t uploaded = 0;      // bytes written into textures for it
	bool picture = false;     // a picture of the run is drawn (tr->front)
	bool cpu_side = false;    // that picture was converted by the scaler
	bool converted = false;   // a new picture's planes were turned into RGBA
	bool stored = false;      // that picture was replayed from the clip store
	bool matte = false;       // its matte chooses between the scenes
};

// Tells listeners (the preview renderer, benchmarks, tests) what each
// rendered frame shows: the clip picture drawn (0 for none; for a clip that
// is the matte alone, the picture whose matte is applied), the scene
// under it (with a track matte: the scene the cut point gives, which the
// sound follows), the picture due at that frame, the bytes uploaded for it,
// whether the picture drawn was converted to BGRA on the CPU (and whether
// it was replayed from the clip store rather than decoded), whether a
// track matte chose between the scenes, the frame's place in the run (0 for
// the run's first frame), and whether this frame turned a new picture's
// planes into RGBA (once per picture, for a clip slower or smaller than
// the output).
static void report_render(quorvel_transition *tr, uint64_t picture, bool scene_b,
			  const clip_layer &layer)
{
	uint8_t stack[512];
	calldata_t data;
	calldata_init_fixed(&data, stack, sizeof(stack));
	calldata_set_int(&data, "picture", tr->clip_texture ? (long long)picture : 0);
	calldata_set_bool(&data, "scene_b", scene_b);
	calldata_set_int(&data, "due", (long long)layer.due);
	calldata_set_int(&data, "uploaded", (long long)layer.uploaded);
	calldata_set_bool(&data, "cpu_converted", layer.cpu_side);
	calldata_set_bool(&data, "stored", layer.stored);
	calldata_set_bool(&data, "matte", layer.matte);
	calldata_set_int(&data, "run_frame", layer.run_frame);
	calldata_set_bool(&data, "converted", layer.converted);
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

// This output frame's place in the run: output frames since the run's
// first, rounded to the nearest frame. Frames the host skipped still count,
// so a lagging output stays on the clip's timeline.
static uint64_t run_frame(const quorvel_transition *tr)
{
	if (!tr->output_fps_num || !tr->output_fps_den)
		return 0;
	uint64_t now = obs_get_video_frame_time();
	uint64_t elapsed = now > tr->run_start_ns ? now - tr->run_start_ns : 0;
	double frame_ns = 1e9 * double(tr->output_fps_den) / double(tr->output_fps_num);
	return uint64_t(double(elapsed) / frame_ns + 0.5);
}

uint64_t due_picture_at(uint64_t k, AVRational clip_rate, uint32_t out_num, uint32_t out_den)
{
	if (!out_num || !out_den || clip_rate.num <= 0 || clip_rate.den <= 0)
		return 1;
	// Both products are below 2^63 (a 31-bit rate term times a 32-bit
	// one), and av_rescale_rnd keeps k * num / den exact in 128 bits.
	int64_t num = int64_t(clip_rate.num) * int64_t(out_den);
	int64_t den = int64_t(clip_rate.den) * int64_t(out_num);
	if (k > uint64_t(INT64_MAX))
		return UINT64_MAX;
	int64_t before = av_rescale_rnd(int64_t(k), num, den, AV_ROUND_DOWN);
	// INT64_MIN: the quotient does not fit.
	return before < 0 ? UINT64_MAX : uint64_t(before) + 1;
}

// A clip of variable rate draws each picture at its own timestamp; one of
// constant rate at its rate.
static uint64_t due_picture(const quorvel_transition *tr, uint64_t k)
{
	if (tr->schedule)
		return schedule_due_picture(*tr->schedule, k, tr->output_fps_num,
					    tr->output_fps_den);
	return due_picture_at(k, tr->clip_rate, tr->output_fps_num, tr->output_fps_den);
}

// The clip layer of this frame: the due picture, or the newest ready one
// before it when the machine is late; empty after the last picture's
// interval.
static clip_layer draw_clip_layer(quorvel_transition *tr, uint32_t cx, uint32_t cy)
{
	clip_layer layer;
	uint64_t k = run_frame(tr);
	layer.run_frame = (long long)k;
	layer.due = due_picture(tr, k);
	if (layer.due > tr->frame_count) {
		tr->clip_texture = nullptr;
		return layer;
	}
	clip_upload upload = upload_clip_picture(tr, layer.due, cx, cy);
	layer.uploaded = upload.bytes;
	layer.converted = upload.converted;
	if (upload.ended && tr->front.number < layer.due)
		tr->clip_texture = nullptr; // the clip had fewer pictures than counted
	return layer;
}

// The techniques by how the clip layer is read (an RGB texture, or the
// picture's planes), without and with a track matte; a clip that is the
// matte alone draws no clip layer, so its reading is moot.
enum class layer_reading { rgb, planar, nv12, packed };
static const char *technique_of(layer_reading reading, bool matte, bool mask_only)
{
	if (matte && mask_only)
		return "QuorvelMask";
	static const char *const names[4][2] = {
	    {"Quorvel", "QuorvelMatte"},
	    {"QuorvelPlanar", "QuorvelPlanarMatte"},
	    {"QuorvelNV12", "QuorvelNV12Matte"},
	    {"QuorvelPacked", "QuorvelPackedMatte"},
	};
	return names[int(reading)][matte ? 1 : 0];
}

// Whether the clip layer holds a picture of the current run (tr->front):
// its RGBA texture, or its first upload texture (its BGRA, or the luma of a
// clip that is the matte alone).
static bool shows_run_picture(const quorvel_transition *tr)
{
	return tr->clip_texture &&
	       (tr->clip_texture == tr->upload_textures[tr->upload_set][0].get() ||
		tr->clip_texture == converted_texture(tr));
}

// Binds the matte of the picture on screen and both scenes; false when that
// picture has no matte (a separate matte file that gave none), and the
// scenes then cut at the cut point.
static bool bind_matte(quorvel_transition *tr, gs_texture_t *a, gs_texture_t *b)
{
	const picture_data *holder = &tr->front;
	gs_texture_t *texture = tr->clip_texture;
	// A picture turned into RGBA is read as RGB, whatever it was decoded as.
	bool as_planes = tr->front.planar && texture != converted_texture(tr);
	struct vec4 u, v;
	if (tr->matte.layout == matte_layout::file) {
		holder = tr->front.matte.get();
		texture = front_matte_texture(tr);
		as_planes = holder && holder->planar;
		rect_uv_rows(tr->matte_orientation, picture_rect{}, &u, &v);
	} else {
		rect_uv_rows(tr->orientation, rects_of(tr->matte.layout).matte, &u, &v);
	}
	if (!holder || !texture)
		return false;
	matte_reading reading = as_planes
				    ? matte_reading_of_planes(holder->planes, tr->matte.invert)
				    : matte_reading_of_bgra(tr->matte.invert);
	gs_effect_set_texture(tr->a_tex_param, a);
	gs_effect_set_texture(tr->new_tex_param, b);
	gs_effect_set_texture(tr->matte_tex_param, texture);
	gs_effect_set_vec4(tr->matte_u_param, &u);
	gs_effect_set_vec4(tr->matte_v_param, &v);
	gs_effect_set_vec4(tr->matte_row_param, &reading.row);
	gs_effect_set_float(tr->matte_offset_param, reading.offset);
	return true;
}

// Binds the clip layer: a clip picture stands as the clip's display matrix
// says, in its part of the file; the placeholder as it is. A clip whose
// file is the matte alone leaves the layer empty.
static layer_reading bind_clip_layer(quorvel_transition *tr, const clip_layer &layer)
{
	bool draws_picture = layer.picture && tr->matte.layout != matte_layout::mask;
	gs_texture_t *clip = layer.picture && !draws_picture ? nullptr : tr->clip_texture;
	if (!clip)
		clip = tr->empty_texture.get();
	struct vec4 clip_u, clip_v;
	clip_orientation upright;
	if (draws_picture)
		rect_uv_rows(tr->orientation, rects_of(tr->matte.layout).clip, &clip_u, &clip_v);
	else
		rect_uv_rows(upright, picture_rect{}, &clip_u, &clip_v);
	gs_effect_set_texture(tr->b_tex_param, clip);
	gs_effect_set_vec4(tr->clip_u_param, &clip_u);
	gs_effect_set_vec4(tr->clip_v_param, &clip_v);
	// A picture not turned into RGBA is drawn from its planes.
	if (!draws_picture || !tr->front.planar || clip == converted_texture(tr))
		return layer_reading::rgb;
	return layer_reading(int(bind_front_planes(tr)) + 1);
}

// The scene under the clip when no matte chooses: it follows the picture
// drawn, scene B from the cut-frame-th picture of the run on; with a track
// matte, the new scene whole once the clip's pictures are over.
static bool scene_b_under(const quorvel_transition *tr, uint64_t shown, const clip_layer &layer)
{
	if (!tr->clip_loaded)
		return true;
	if (tr->matte.layout != matte_layout::off && shown > 0 && !layer.picture)
		return true;
	return shown >= tr->cut_frame;
}

// The run in progress ends where its switch is held: its pictures and
// sound stop; the standby stays for the run that begins when t moves
// forward again.
static void end_run(quorvel_transition *tr)
{
	stop_clip_playback(tr, true);
	tr->clip_texture = nullptr;
	tr->frames_shown = 0;
	tr->front.number = 0;
}

// A frame of a switch that has not begun: the old scene alone, no clip
// layer and no placeholder.
static void draw_old_scene(quorvel_transition *tr, gs_texture_t *a, uint32_t cx, uint32_t cy)
{
	struct vec4 clip_u, clip_v;
	rect_uv_rows(clip_orientation{}, picture_rect{}, &clip_u, &clip_v);
	gs_effect_set_texture(tr->a_tex_param, a);
	gs_effect_set_texture(tr->b_tex_param, tr->empty_texture.get());
	gs_effect_set_vec4(tr->clip_u_param, &clip_u);
	gs_effect_set_vec4(tr->clip_v_param, &clip_v);
	report_render(tr, 0, false, clip_layer{});
	while (gs_effect_loop(tr->effect, "Quorvel"))
		gs_draw_sprite(nullptr, 0, cx, cy);
}

// A switch has not begun, or is being taken back, where t goes back in two
// renders in a row (a T-bar pulled back: OBS eases t back over several
// frames, to 0 on OBS 29 and to 0.01 on OBS 32) or stays at 0 exactly
// (libobs holds a manual switch there; OBS 30 holds a T-bar switch driven
// through obs-websocket there for good). A single step back begins a run,
// as any frame where t goes back does: an automatic switch started after
// its frame's time draws its first frame at 0, and it must show picture 1.
static bool pulled_back(const quorvel_transition *tr, float t)
{
	if (t < tr->previous_t && tr->stepped_back)
		return true;
	return !(t > 0.0f) && tr->previous_at_start;
}

// How t moved, for the next render.
static void note_t(quorvel_transition *tr, float t)
{
	tr->stepped_back = t < tr->previous_t;
	tr->previous_at_start = !(t > 0.0f);
	tr->previous_t = t;
	tr->last_t = t;
}

// The old scene shows alone while the switch is held, and the run its
// first step back began ends.
static void hold_switch(quorvel_transition *tr, float t)
{
	if (tr->clip_loaded && !tr->held)
		end_run(tr);
	tr->held = true;
	note_t(tr, t);
}

// What a frame of a switch shows, decided before anything is drawn: the
// old scene alone while the switch is held, otherwise the clip layer of
// the run (begun at this frame when t went back) over the scene under it.
struct switch_frame {
	bool held = false;
	clip_layer layer;
	uint64_t shown = 0; // the picture of the run on screen (0 for none)
	bool under_b = false;
};

static switch_frame plan_switch_frame(quorvel_transition *tr, float t, uint32_t cx, uint32_t cy)
{
	switch_frame frame;
	// A new run begins whenever t goes back, after every update (which
	// sets last_t to 1), and where a held switch moves forward again.
	bool begin = t < tr->last_t;
	if (tr->held && t > tr->previous_t) {
		tr->held = false;
		begin = true;
	} else if (tr->held || pulled_back(tr, t)) {
		hold_switch(tr, t);
		frame.held = true;
		return frame;
	}
	if (tr->clip_loaded && begin)
		begin_run(tr, t);
	if (tr->clip_loaded)
		frame.layer = draw_clip_layer(tr, cx, cy);
	frame.layer.picture = shows_run_picture(tr);
	frame.layer.cpu_side = frame.layer.picture && !tr->front.planar;
	frame.layer.stored = frame.layer.picture && tr->front.stored;
	frame.shown = tr->frames_shown;
	frame.under_b = scene_b_under(tr, frame.shown, frame.layer);
	return frame;
}

// A switch with a track matte, which mixes both scenes: the host renders
// each into a texture and hands both here.
static void quorvel_transition_render(void *data, gs_texture_t *a, gs_texture_t *b, float t,
				      uint32_t cx, uint32_t cy)
{
	auto *tr = static_cast<quorvel_transition *>(data);
	tr->switch_drawn = true;
	adopt_settings(tr);
	switch_frame frame = plan_switch_frame(tr, t, cx, cy);
	if (frame.held) {
		draw_old_scene(tr, a, cx, cy);
		return;
	}
	clip_layer &layer = frame.layer;
	layer_reading reading = bind_clip_layer(tr, layer);
	layer.matte =
	    layer.picture && tr->matte.layout != matte_layout::off && bind_matte(tr, a, b);
	if (!layer.matte)
		gs_effect_set_texture(tr->a_tex_param, frame.under_b ? b : a);

	report_render(tr, frame.shown, frame.under_b, layer);
	const char *technique =
	    technique_of(reading, layer.matte, tr->matte.layout == matte_layout::mask);
	while (gs_effect_loop(tr->effect, technique))
		gs_draw_sprite(nullptr, 0, cx, cy);

	note_t(tr, t);
}

// The clip layer alone, straight alpha, blended over what the output holds.
// Blending the stored values as they are (no sRGB conversion) mixes them as
// the two-texture techniques do.
static void draw_clip_over_scene(quorvel_transition *tr, const clip_layer &layer, uint32_t cx,
				 uint32_t cy)
{
	if (!tr->clip_texture)
		return;
	static const char *const techniques[] = {"ClipLayer", "LayerPlanar", "LayerNV12",
						 "LayerPacked"};
	const char *technique = techniques[int(bind_clip_layer(tr, layer))];
	gs_blend_state_push();
	gs_enable_blending(true);
	gs_blend_function_separate(GS_BLEND_SRCALPHA, GS_BLEND_INVSRCALPHA, GS_BLEND_ONE,
				   GS_BLEND_INVSRCALPHA);
	bool srgb = gs_framebuffer_srgb_enabled();
	gs_enable_framebuffer_srgb(false);
	while (gs_effect_loop(tr->effect, technique))
		gs_draw_sprite(nullptr, 0, cx, cy);
	gs_enable_framebuffer_srgb(srgb);
	gs_blend_state_pop();
}

// A switch without a track matte shows one scene at a time: the host draws
// it straight into the output and the clip layer goes over it, so neither
// scene is rendered into a texture first (two canvas-sized passes and two
// canvas-sized textures fewer per frame).
static void render_over_one_scene(quorvel_transition *tr)
{
	uint32_t cx = obs_source_get_width(tr->source);
	uint32_t cy = obs_source_get_height(tr->source);
	float t = obs_transition_get_time(tr->source);
	// At its end the host draws the new scene alone and the switch stops
	// (it hands no textures to the two-scene render there either).
	if (!(t < 1.0f)) {
		obs_transition_video_render_direct(tr->source, OBS_TRANSITION_SOURCE_B);
		return;
	}
	switch_frame frame = plan_switch_frame(tr, t, cx, cy);
	bool new_scene = !frame.held && frame.under_b;
	// False: the host ended the switch at this frame and drew the new
	// scene; the next switch begins its run afresh (forget_switch_t).
	if (!obs_transition_video_render_direct(tr->source, new_scene ? OBS_TRANSITION_SOURCE_B
								      : OBS_TRANSITION_SOURCE_A))
		return;
	tr->switch_drawn = true;
	if (frame.held) {
		report_render(tr, 0, false, clip_layer{});
		return;
	}
	report_render(tr, frame.shown, frame.under_b, frame.layer);
	draw_clip_over_scene(tr, frame.layer, cx, cy);
	note_t(tr, t);
}

// No switch is drawn: the next one begins a run in its first frame,
// whatever t the last one was left at (a T-bar held at 0 and then set to 1
// ends its switch without a frame in between).
static void forget_switch_t(quorvel_transition *tr)
{
	tr->last_t = 1.0f;
	tr->previous_t = 1.0f;
	tr->stepped_back = false;
	tr->previous_at_start = false;
	tr->held = false;
}

// The host mixes both scenes' textures only for a track matte.
static bool mixes_scenes(const quorvel_transition *tr)
{
	return tr->clip_loaded && tr->matte.layout != matte_layout::off;
}

void quorvel_transition_video_render(void *data, gs_effect_t *)
{
	auto *tr = static_cast<quorvel_transition *>(data);
	tr->switch_drawn = false;
	// Between switches the host draws the destination itself.
	bool switching = tr->switching.load();
	if (switching)
		adopt_settings(tr);
	if (switching && !mixes_scenes(tr))
		render_over_one_scene(tr);
	else
		obs_transition_video_render(tr->source, quorvel_transition_render);
	// Between switches the host draws the new scene without us: the run is
	// over. Its playback goes, and its textures (a few pictures' worth) are
	// not kept for the next, which makes them again in its first frame.
	if (tr->switch_drawn)
		return;
	forget_switch_t(tr);
	let_go_ended_run(tr);
	if (holds_upload_textures(tr))
		release_upload_textures(tr);
}

void quorvel_transition_switch_start(void *data)
{
	static_cast<quorvel_transition *>(data)->switching = true;
}

void quorvel_transition_switch_stop(void *data)
{
	static_cast<quorvel_transition *>(data)->switching = false;
}
