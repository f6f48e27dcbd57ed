// Settings, the property sheet and applying settings (with the clip probe).

#include "quorvel-settings.h"

#include "clip-probe.h"
#include "clip-runs.h"
#include "module-text.h"
#include "quorvel-log.h"
#include "quorvel-missing-files.h"
#include "quorvel-preload-settings.h"
#include "quorvel-transition.h"
#include "settings-keys.h"
#include "settings-mailbox.h"

extern "C" {
#include <libavutil/mathematics.h>
}

#include <chrono>
#include <cstring>
#include <limits>
#include <string>

// Clip files FFmpeg plays, offered first in the file picker.
static constexpr const char *video_patterns =
    " (*.webm *.mov *.mp4 *.mkv *.avi *.gif *.m4v *.mpg *.mpeg *.flv *.ts *.wmv *.ogv)";
// The longest cut time the sheet offers: an hour.
static constexpr int cut_time_max_ms = 3600000;

void quorvel_transition_get_defaults(obs_data_t *settings)
{
	obs_data_set_default_int(settings, cut_frame_key, 1);
	obs_data_set_default_int(settings, frame_count_key, 1);
	obs_data_set_default_string(settings, clip_path_key, "");
	obs_data_set_default_bool(settings, hw_decode_key, true);
	// Settings saved before these options cut at the picture, as before.
	obs_data_set_default_string(settings, cut_mode_key, cut_mode_picture);
	obs_data_set_default_int(settings, cut_time_key, 0);
	set_sound_defaults(settings);
	set_matte_defaults(settings);
	set_preload_defaults(settings);
}

static bool cuts_at_time(obs_data_t *settings)
{
	return strcmp(obs_data_get_string(settings, cut_mode_key), cut_mode_time) == 0;
}

static obs_property_t *add_cut_frame_slider(obs_properties_t *props)
{
	return obs_properties_add_int_slider(props, cut_frame_key, module_text("CutFrame"), 1, 1,
					     1);
}

// Shows the field of the chosen cut mode and hides the other.
static bool cut_mode_modified(obs_properties_t *props, obs_property_t *, obs_data_t *settings)
{
	bool time = cuts_at_time(settings);
	obs_property_t *frame = obs_properties_get(props, cut_frame_key);
	obs_property_t *ms = obs_properties_get(props, cut_time_key);
	if (frame)
		obs_property_set_visible(frame, !time);
	if (ms)
		obs_property_set_visible(ms, time);
	return true;
}

static void add_cut_point(obs_properties_t *props)
{
	obs_properties_t *group = obs_properties_create();
	obs_property_t *mode =
	    obs_properties_add_list(group, cut_mode_key, module_text("CutMode"),
				    OBS_COMBO_TYPE_LIST, OBS_COMBO_FORMAT_STRING);
	obs_property_list_add_string(mode, module_text("CutMode.Picture"), cut_mode_picture);
	obs_property_list_add_string(mode, module_text("CutMode.Time"), cut_mode_time);
	obs_property_set_long_description(mode, module_text("CutMode.Description"));
	obs_property_set_modified_callback(mode, cut_mode_modified);
	add_cut_frame_slider(group);
	obs_property_t *ms = obs_properties_add_int(group, cut_time_key, module_text("CutTimeMs"),
						    0, cut_time_max_ms, 1);
	obs_property_int_set_suffix(ms, " ms");
	obs_property_set_long_description(ms, module_text("CutTimeMs.Description"));
	obs_properties_add_group(props, cut_group_key, module_text("CutPoint"), OBS_GROUP_NORMAL,
				 group);
}

// The transition a sheet was made for, held while a callback of the sheet
// runs; none for a sheet of the type, or once the source is gone.
class sheet_source {
      public:
	explicit sheet_source(obs_properties_t *props)
	    : source(obs_weak_source_get_source(
		  static_cast<obs_weak_source_t *>(obs_properties_get_param(props))))
	{
	}
	quorvel_transition *transition() const
	{
		return source ? static_cast<quorvel_transition *>(obs_obj_get_data(source))
			      : nullptr;
	}

      private:
	OBSSourceAutoRelease source;
};

static void release_weak_source(void *weak)
{
	obs_weak_source_release(static_cast<obs_weak_source_t *>(weak));
}

// What the sheet says of each way a clip can fail to be read; any other
// failure reads as a file that does not open.
struct failure_text {
	probe_failure failure;
	const char *key;
};
static const failure_text failure_texts[] = {
    {probe_failure::no_stream_info, "ClipNote.NoStreamInfo"},
    {probe_failure::no_video, "ClipNote.NoVideo"},
    {probe_failure::unsupported_codec, "ClipNote.UnsupportedCodec"},
    {probe_failure::no_decoder, "ClipNote.NoDecoder"},
    {probe_failure::not_opened, "ClipNote.NotOpened"},
};

static const char *failure_text_of(probe_failure failure)
{
	for (const failure_text &text : failure_texts)
		if (text.failure == failure)
			return module_text(text.key);
	return module_text("ClipNote.NotOpened");
}

// What the sheet says about a counted clip: nothing for a usable one.
static std::string count_note(const sheet_count &counted)
{
	if (counted.count > 1)
		return {};
	if (counted.count >= 0)
		return module_text("ClipNote.TooShort");
	std::string note = std::string(module_text("ClipNote.Unreadable")) + " " +
			   failure_text_of(counted.failure);
	return counted.reason.empty() ? note : note + " (" + counted.reason + ")";
}

// Shows the note under the path (hidden when empty) in a sheet that has it.
static void show_note(obs_properties_t *props, const std::string &text,
		      enum obs_text_info_type type)
{
	obs_property_t *note = obs_properties_get(props, clip_note_property);
	if (!note)
		return;
	obs_property_set_description(note, text.c_str());
	obs_property_text_set_info_type(note, type);
	obs_property_set_visible(note, !text.empty());
}

static void show_count_note(obs_properties_t *props, const sheet_count &counted)
{
	show_note(props, count_note(counted),
		  counted.count < 0 ? OBS_TEXT_INFO_ERROR : OBS_TEXT_INFO_WARNING);
}

// The count of the clip at path: the transition's worker makes it, and the
// sheet is refreshed once it is known; false meanwhile. A sheet without a
// transition counts here.
static bool sheet_count_of(obs_properties_t *props, const char *path, sheet_count *counted)
{
	sheet_source source(props);
	if (quorvel_transition *tr = source.transition())
		return sheet_clip_count(tr, path, counted);
	clip_probe probe = probe_clip(path);
	*counted = sheet_count{path, probe.count, probe.failure, probe.reason};
	return true;
}

// Runs on the host's user-interface thread whenever the sheet takes up
// settings or the user picks a clip: it never waits for a count.
static bool quorvel_path_modified(obs_properties_t *props, obs_property_t *, obs_data_t *settings)
{
	const char *prev = obs_data_get_string(settings, probed_path_key);
	const char *path = obs_data_get_string(settings, clip_path_key);

	obs_property_t *slider = obs_properties_get(props, cut_frame_key);
	if (!slider) {
		obs_property_t *group = obs_properties_get(props, cut_group_key);
		slider = add_cut_frame_slider(group ? obs_property_group_content(group) : props);
	}
	obs_property_set_enabled(slider, true);

	sheet_count counted;
	if (strcmp(prev, path) == 0) {
		int frames = int(obs_data_get_int(settings, frame_count_key));
		obs_property_int_set_limits(slider, 1, frames, 1);
		sheet_source source(props);
		quorvel_transition *tr = source.transition();
		if (tr && sheet_clip_count_known(tr, path, &counted))
			show_count_note(props, counted);
		else
			show_note(props, {}, OBS_TEXT_INFO_NORMAL);
		return true;
	}

	// An empty path is no path at all: nothing is opened or logged.
	if (!*path) {
		obs_property_int_set_limits(slider, 1, 1, 1);
		obs_data_set_string(settings, probed_path_key, "");
		show_note(props, {}, OBS_TEXT_INFO_NORMAL);
		return true;
	}

	if (!sheet_count_of(props, path, &counted)) {
		// Until the count comes the cut frame keeps its value, and cannot
		// be moved along a range not known yet.
		int cut = int(obs_data_get_int(settings, cut_frame_key));
		obs_property_int_set_limits(slider, 1, cut > 1 ? cut : 1, 1);
		obs_property_set_enabled(slider, false);
		show_note(props, module_text("ClipNote.Counting"), OBS_TEXT_INFO_NORMAL);
		return true;
	}
	int frames = counted.count > 1 ? counted.count : 1;
	obs_property_int_set_limits(slider, 1, frames, 1);
	// Remembered as the update would: a sheet opened again for this path
	// takes its range from here without counting.
	obs_data_set_string(settings, probed_path_key, path);
	obs_data_set_int(settings, frame_count_key, frames);
	show_count_note(props, counted);
	return true;
}

obs_properties_t *quorvel_transition_get_properties(void *data)
{
	obs_properties_t *props = obs_properties_create();
	// The path callback finds the transition through a weak reference: a
	// sheet may outlive its source.
	if (auto *tr = static_cast<quorvel_transition *>(data))
		obs_properties_set_param(props, obs_source_get_weak_source(tr->source),
					 release_weak_source);
	std::string filter = std::string(module_text("VideoFiles")) + video_patterns + ";;" +
			     module_text("AllFiles") + " (*.*)";
	obs_property_t *path = obs_properties_add_path(
	    props, clip_path_key, module_text("QuorvelPath"), OBS_PATH_FILE, filter.c_str(), "");
	obs_property_set_modified_callback(path, quorvel_path_modified);
	obs_property_t *note =
	    obs_properties_add_text(props, clip_note_property, "", OBS_TEXT_INFO);
	obs_property_set_visible(note, false);
	obs_properties_add_bool(props, hw_decode_key, module_text("HardwareDecode"));
	add_cut_point(props);
	add_sound_properties(props);
	add_matte_properties(props, filter.c_str());
	add_preload_properties(props);
	if (auto *tr = static_cast<quorvel_transition *>(data))
		show_preload_note(props, preload_note_text(published_store(tr).get()));
	return props;
}

uint64_t cut_frame_at_time(int64_t time_ms, AVRational rate, uint64_t count)
{
	if (time_ms <= 0 || rate.num <= 0 || rate.den <= 0)
		return 1;
	// Pictures starting before t: ceil(t * num / (1000 * den)), exact in
	// av_rescale_rnd's 128 bits; INT64_MIN when it does not fit, which is
	// past any clip.
	int64_t before = av_rescale_rnd(time_ms, rate.num, int64_t(1000) * rate.den, AV_ROUND_UP);
	if (before < 0)
		return count + 1;
	return uint64_t(before) < count ? uint64_t(before) + 1 : count + 1;
}

// Probes a separate matte file. One that cannot be played leaves the clip
// without a matte: the scenes cut at the cut point.
static void probe_matte_file(clip_state *state, const std::atomic<bool> *abandon)
{
	const char *path = state->matte.path.c_str();
	clip_probe probe = probe_clip(path, abandon);
	if (probe.count < 1) {
		warn_unplayable_matte(state->matte.path);
		state->matte.layout = matte_layout::off;
		return;
	}
	state->matte_orientation = probe.orientation;
	state->matte_whole = !probe.damaged;
	if (uint64_t(probe.count) < state->frame_count)
		quorvel_log(
		    LOG_INFO,
		    "Quorvel track matte has %d pictures for %llu of the clip; its last one "
		    "stays for the rest: '%s'",
		    probe.count, (unsigned long long)state->frame_count, path);
}

// The store entry of a file to preload; none (logged) when the file cannot
// be read now, and it then plays from the file.
static store_ref acquire_store(const std::string &path, uint64_t pictures, bool whole)
{
	store_key key;
	if (!store_key_of(path, &key)) {
		quorvel_log(LOG_WARNING,
			    "Quorvel cannot preload '%s': the file cannot be read; it "
			    "plays from the file",
			    path.c_str());
		return nullptr;
	}
	return clip_store_acquire(key, store_fill_hints{pictures, whole});
}

// Preloads the clip and a separate matte file (filled on the store's
// worker; playbacks take them up once they are filled).
static void acquire_stores(clip_state *state)
{
	state->store = acquire_store(state->path, state->frame_count, state->whole);
	if (state->matte.layout == matte_layout::file)
		state->matte_store = acquire_store(state->matte.path, 0, state->matte_whole);
}

// A probe gives up once abandon turns true (the transition is going away).
static clip_state decide_clip_state(obs_data_t *settings, const char *path,
				    settings_writeback *writeback, const std::atomic<bool> *abandon)
{
	clip_state state;
	state.path = path ? path : "";
	state.hw_decode = obs_data_get_bool(settings, hw_decode_key);
	state.sound = read_sound_settings(settings);
	state.cpu_conversion = obs_data_get_bool(settings, cpu_conversion_key);
	state.matte = read_matte_settings(settings);
	state.preload = read_preload_setting(settings);
	uint64_t cut_frame = uint64_t(obs_data_get_int(settings, cut_frame_key));
	clip_probe probe = probe_clip(path, abandon);
	int count = probe.count;

	if (count < 2) {
		writeback->frames = 1;
		// A clip that is not there (moved, or on a drive not mounted yet)
		// keeps its cut frame, so that relinking it restores the cut.
		if (!clip_file_missing(path))
			writeback->cut_frame = 1;
		return state;
	}

	state.loaded = true;
	state.frame_count = uint64_t(count);
	state.orientation = probe.orientation;
	state.whole = !probe.damaged;
	writeback->frames = count;
	// Unsigned on purpose: a cut frame of 0 (or below) wraps and is clamped.
	if (cut_frame - 1 > uint64_t(count)) {
		cut_frame = uint64_t(count) - 1;
		writeback->cut_frame = count - 1;
	}
	state.cut_frame = cut_frame;

	int64_t duration = clip_duration_ms(state.frame_count, probe);
	if (duration <= 0) {
		// A clip that cannot be timed is no clip; the count and cut frame
		// just written stay as they are.
		quorvel_log(LOG_WARNING, "Quorvel video has no frame rate or duration: %s", path);
		state.loaded = false;
		state.cut_frame = 1;
		state.frame_count = 1;
		return state;
	}
	state.duration_ms = duration;
	state.schedule = probe.schedule;
	// The rate the pictures are due at; a clip that states none keeps the
	// pace its length gives.
	state.rate = probe.frame_rate;
	if (state.rate.num <= 0 || state.rate.den <= 0)
		state.rate = {int(state.frame_count * 1000 > INT32_MAX ? INT32_MAX
								       : state.frame_count * 1000),
			      int(duration > INT32_MAX ? INT32_MAX : duration)};
	// The picture setting keeps its own value, so switching back to it
	// restores the picture chosen before.
	if (cuts_at_time(settings)) {
		int64_t time_ms = obs_data_get_int(settings, cut_time_key);
		state.cut_frame = state.schedule
				      ? schedule_cut_at_time(*state.schedule, time_ms)
				      : cut_frame_at_time(time_ms, state.rate, state.frame_count);
	}
	if (state.matte.layout == matte_layout::file)
		probe_matte_file(&state, abandon);
	if (state.preload)
		acquire_stores(&state);
	return state;
}

// How long applying settings waits for a new clip's first pictures before
// it publishes the clip all the same (an input that is slow to answer).
static constexpr std::chrono::seconds first_pictures_limit(5);

static void set_length(quorvel_transition *tr, int64_t duration_ms)
{
	// The host takes the length as 32-bit milliseconds; a longer clip is
	// held at the largest length rather than wrapped to a short one.
	int64_t limit = std::numeric_limits<uint32_t>::max();
	uint32_t duration = uint32_t(duration_ms < limit ? duration_ms : limit);
	obs_transition_enable_fixed(tr->source, true, duration);
}

void read_placeholder(image_file_owner *image)
{
	char *file = obs_find_module_file(module_pointer, "NoQuorvelVideoLoaded.png");
	image->read(file);
	bfree(file);
}

void apply_settings(quorvel_transition *tr, obs_data_t *settings)
{
	const char *path = obs_data_get_string(settings, clip_path_key);
	// The probe is slow and runs before anything is published.
	settings_writeback writeback;
	clip_state state = decide_clip_state(settings, path, &writeback, &tr->mailbox.quit);
	// Settings probed while the transition goes away are never published.
	if (tr->mailbox.quit)
		return;

	clip_player_ptr standby;
	image_file_owner placeholder;
	if (state.loaded) {
		// The old clip stays in force until the new one's first pictures
		// wait converted.
		standby = open_clip_standby(tr, state);
		if (standby)
			wait_clip_player_ready(tr, standby.get(), first_pictures_limit);
	} else {
		read_placeholder(&placeholder);
	}
	// The standby is there before render can see the settings it is for.
	uint64_t generation = next_settings_generation(tr);
	install_clip_standby(tr, std::move(standby), generation);
	publish_settings(tr, state, generation, writeback, &placeholder);
	set_length(tr, state.duration_ms);
}

void quorvel_transition_tick(void *data, float)
{
	auto *tr = static_cast<quorvel_transition *>(data);
	if (write_back_settings(tr, nullptr))
		announce_ready(tr);
}

// The host applies a video source's settings on its graphics thread: they
// go to the worker, and render takes them up once they are prepared.
void quorvel_transition_update(void *data, obs_data_t *source_settings)
{
	post_settings(static_cast<quorvel_transition *>(data), source_settings);
}
