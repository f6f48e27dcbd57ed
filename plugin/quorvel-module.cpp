// Module entry: the six exports the host's module loader looks up by name
// and the registration of the one transition type.

#include "clip-sound.h"
#include "clip-store.h"
#include "module-text.h"
#include "quorvel-audio.h"
#include "quorvel-lifecycle.h"
#include "quorvel-missing-files.h"
#include "quorvel-render.h"
#include "quorvel-settings.h"

#include <obs-module.h>

// Looked up on each call rather than kept, so the name follows the locale loaded at that time. The
// type data is not needed.
static const char *quorvel_transition_get_name(void *)
{
	return module_text("QuorvelTransition");
}

// The empty initializer leaves every callback not assigned below null, which libobs takes as not
// provided.
static obs_source_info make_source_info()
{
	obs_source_info info = {};
	// Saved scene collections find the transition by this id, so changing it would orphan those
	// already saved.
	info.id = "quorvel_transition";
	info.type = OBS_SOURCE_TYPE_TRANSITION;
	// Nothing to add here: libobs itself sets the video, composite and custom draw flags for a
	// transition.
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
	info.transition_start = quorvel_transition_switch_start;
	info.transition_stop = quorvel_transition_switch_stop;
	info.audio_render = quorvel_transition_audio_render;
	info.missing_files = quorvel_transition_missing_files;
	info.enum_active_sources = quorvel_transition_enum_sources;
	return info;
}

// Built during static initialization, so it is complete before the host calls the load export.
static const obs_source_info quorvel_transition_info = make_source_info();

MODULE_EXPORT void obs_module_set_pointer(obs_module_t *module)
{
	module_pointer = module;
}

MODULE_EXPORT uint32_t obs_module_ver(void)
{
	// The host compares this with its own API version before it loads the module.
	return LIBOBS_API_VER;
}

MODULE_EXPORT void obs_module_set_locale(const char *locale)
{
	module_text_load(locale);
}

MODULE_EXPORT void obs_module_free_locale(void)
{
	module_text_free();
}

MODULE_EXPORT bool obs_module_load(void)
{
	register_clip_sound_source();
	// The size tells libobs how much of the structure this build knows, so fields added later
	// count as absent.
	obs_register_source_s(&quorvel_transition_info, sizeof(quorvel_transition_info));
	return true;
}

// No fill of the clip store outlives the module.
MODULE_EXPORT void obs_module_unload(void)
{
	clip_store_shutdown();
}
