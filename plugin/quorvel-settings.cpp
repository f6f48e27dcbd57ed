// Settings, the property sheet and applying settings (with the clip probe).

#include "quorvel-transition.h"
#include "clip-probe.h"

#include <util/dstr.h>

#include <cstring>
#include <limits>

void quorvel_transition_get_defaults(obs_data_t *settings)
{
	obs_data_set_default_int(settings, "cutFrame", 1);
	obs_data_set_default_int(settings, "numberOfFrames", 1);
	obs_data_set_default_bool(settings, "validInput", false);
	obs_data_set_default_string(settings, "quorvelPath", "");
	obs_data_set_default_bool(settings, "hw_decode", true);
}

static obs_property_t *add_cut_frame_slider(obs_properties_t *props)
{
	return obs_properties_add_int_slider(props, "cutFrame", "Transition at frame", 1, 1, 1);
}

obs_properties_t *quorvel_transition_get_properties(void *)
{
	obs_properties_t *props = obs_properties_create();
	obs_property_t *path = obs_properties_add_path(
	    props, "quorvelPath", "Path to quorvel video", OBS_PATH_FILE, "", "");
	obs_property_set_modified_callback(path, quorvel_path_modified);
	obs_properties_add_bool(props, "hw_decode", module_text("HardwareDecode"));
	add_cut_frame_slider(props);
	return props;
}

bool quorvel_path_modified(obs_properties_t *props, obs_property_t *, obs_data_t *settings)
{
	const char *prev = obs_data_get_string(settings, "prevPath");
	const char *path = obs_data_get_string(settings, "quorvelPath");

	obs_property_t *slider = obs_properties_get(props, "cutFrame");
	if (!slider)
		slider = add_cut_frame_slider(props);

	if (strcmp(prev, path) == 0) {
		int frames = int(obs_data_get_int(settings, "numberOfFrames"));
		obs_property_int_set_limits(slider, 1, frames, 1);
		return true;
	}

	// An empty path is no path at all: nothing is opened or logged.
	struct dstr copy = {};
	dstr_copy(&copy, path);
	int count = count_clip_frames(copy.array);
	obs_property_int_set_limits(slider, 1, count > 1 ? count : 1, 1);
	obs_data_set_string(settings, "prevPath", copy.array ? copy.array : "");
	dstr_free(&copy);
	return true;
}

// What applying one set of settings decides, before anything is published.
struct clip_state {
	bool loaded = false;
	uint64_t cut_frame = 1;
	uint64_t frame_count = 1;
	int64_t duration_ms = 3000;
	clip_orientation orientation;
	AVRational rate = {0, 1};
};

static clip_state decide_clip_state(obs_data_t *settings, const char *path)
{
	clip_state state;
	uint64_t cut_frame = uint64_t(obs_data_get_int(settings, "cutFrame"));
	clip_probe probe = probe_clip(path);
	int count = probe.count;

	if (count < 2) {
		obs_data_set_int(settings, "numberOfFrames", 1);
		obs_data_set_int(settings, "cutFrame", 1);
		return state;
	}

	state.loaded = true;
	state.frame_count = uint64_t(count);
	state.orientation = probe.orientation;
	obs_data_set_int(settings, "numberOfFrames", count);
	// Unsigned on purpose: a cut frame of 0 (or below) wraps and is clamped.
	if (cut_frame - 1 > uint64_t(count)) {
		cut_frame = uint64_t(count) - 1;
		obs_data_set_int(settings, "cutFrame", count - 1);
	}
	state.cut_frame = cut_frame;

	int64_t duration = clip_duration_ms(state.frame_count, probe);
	if (duration <= 0) {
		// A clip that cannot be timed is no clip; the count and cut frame
		// just written stay as they are.
		blog(LOG_WARNING, "Quorvel video has no frame rate or duration: %s", path);
		state.loaded = false;
		state.cut_frame = 1;
		state.frame_count = 1;
		return state;
	}
	state.duration_ms = duration;
	// The rate the pictures are due at; a clip that states none keeps the
	// pace its length gives.
	state.rate = probe.frame_rate;
	if (state.rate.num <= 0 || state.rate.den <= 0)
		state.rate = {int(state.frame_count * 1000 > INT32_MAX ? INT32_MAX
								       : state.frame_count * 1000),
			      int(duration > INT32_MAX ? INT32_MAX : duration)};
	return state;
}

void quorvel_transition_update(void *data, obs_data_t *settings)
{
	auto *tr = static_cast<quorvel_transition *>(data);
	const char *path = obs_data_get_string(settings, "quorvelPath");
	bool hw_decode = obs_data_get_bool(settings, "hw_decode");

	// The probe is slow and runs before anything is published.
	clip_state state = decide_clip_state(settings, path);

	// A playback of the old settings must not go on feeding the clip layer.
	stop_clip_playback(tr, false);

	obs_enter_graphics();
	release_clip_layer(tr);
	tr->hw_decode = hw_decode;
	tr->last_t = 1.0f;
	tr->clip_path = path;
	tr->cut_frame = state.cut_frame;
	tr->frame_count = state.frame_count;
	tr->orientation = state.orientation;
	tr->clip_rate = state.rate;
	tr->clip_loaded = state.loaded;
	obs_leave_graphics();

	if (state.loaded)
		prepare_clip_standby(tr, true);
	else
		load_placeholder_image(tr);

	// The host takes the length as 32-bit milliseconds; a longer clip is
	// held at the largest length rather than wrapped to a short one.
	int64_t limit = std::numeric_limits<uint32_t>::max();
	uint32_t duration = uint32_t(state.duration_ms < limit ? state.duration_ms : limit);
	obs_transition_enable_fixed(tr->source, true, duration);
}
