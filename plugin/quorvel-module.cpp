// Module entry: the six exports the host's module loader looks up by name,
// the locale table and the registration of the one transition type.

#include "quorvel-transition.h"

#include <obs-missing-files.h>

obs_module_t *module_pointer = nullptr;
lookup_t *module_lookup = nullptr;

const char *module_text(const char *key)
{
	const char *text = key;
	text_lookup_getstr(module_lookup, key, &text);
	return text;
}

const char *quorvel_transition_get_name(void *)
{
	return module_text("QuorvelTransition");
}

// Relinks a moved file: the new path goes into the settings under its key
// (the clip's or the matte's) like a path the user picked. The host hands
// over the record, not the source.
static void relink_file(void *data, const char *new_path, void *key)
{
	obs_source_t *source = static_cast<quorvel_transition *>(data)->source;
	obs_data_t *settings = obs_source_get_settings(source);
	obs_data_set_string(settings, static_cast<const char *>(key), new_path);
	obs_source_update(source, settings);
	obs_data_release(settings);
}

static void report_if_missing(obs_missing_files_t *files, quorvel_transition *tr,
			      obs_data_t *settings, const char *key)
{
	const char *path = obs_data_get_string(settings, key);
	if (clip_file_missing(path))
		obs_missing_files_add_file(
		    files, obs_missing_file_create(path, relink_file, OBS_MISSING_FILE_SOURCE,
						   tr->source, const_cast<char *>(key)));
}

// The clip and a separate matte file, when they are local files that are
// not there.
static obs_missing_files_t *quorvel_transition_missing_files(void *data)
{
	auto *tr = static_cast<quorvel_transition *>(data);
	obs_missing_files_t *files = obs_missing_files_create();
	obs_data_t *settings = obs_source_get_settings(tr->source);
	report_if_missing(files, tr, settings, "quorvelPath");
	if (read_matte_settings(settings).layout == matte_layout::file)
		report_if_missing(files, tr, settings, matte_path_key);
	obs_data_release(settings);
	return files;
}

static obs_source_info make_source_info()
{
	obs_source_info info = {};
	info.id = "quorvel_transition";
	info.type = OBS_SOURCE_TYPE_TRANSITION;
	info.output_flags = 0;
	info.get_name = quorvel_transition_get_name;
	info.create = quorvel_transition_create;
	info.destroy = quorvel_transition_destroy;
	info.get_defaults = quorvel_transition_get_defaults;
	info.get_properties = quorvel_transition_get_properties;
	info.update = quorvel_transition_update;
	info.activate = quorvel_transition_activate;
	info.deactivate = quorvel_transition_deactivate;
	info.video_render = quorvel_transition_video_render;
	info.video_tick = quorvel_transition_tick;
	info.audio_render = quorvel_transition_audio_render;
	info.missing_files = quorvel_transition_missing_files;
	info.enum_active_sources = quorvel_transition_enum_sources;
	return info;
}

static const obs_source_info quorvel_transition_info = make_source_info();

MODULE_EXPORT void obs_module_set_pointer(obs_module_t *module)
{
	module_pointer = module;
}

MODULE_EXPORT uint32_t obs_module_ver(void)
{
	return LIBOBS_API_VER;
}

MODULE_EXPORT void obs_module_set_locale(const char *locale)
{
	if (module_lookup)
		text_lookup_destroy(module_lookup);
	module_lookup = obs_module_load_locale(module_pointer, "en-US", locale);
}

MODULE_EXPORT void obs_module_free_locale(void)
{
	text_lookup_destroy(module_lookup);
	module_lookup = nullptr;
}

MODULE_EXPORT bool obs_module_load(void)
{
	register_clip_sound_source();
	obs_register_source_s(&quorvel_transition_info, sizeof(quorvel_transition_info));
	return true;
}

MODULE_EXPORT void obs_module_unload(void) {}
