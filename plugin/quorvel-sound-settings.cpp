// The sound settings, their defaults and their part of the property sheet.

#include "quorvel-sound-settings.h"
#include "module-text.h"
#include "settings-keys.h"

#include <initializer_list>

// Ties the sound choices to their stored keys: defaults fill unset keys, the property sheet edits
// them, and read_sound_settings turns them into checked values. The keys are the only link between
// these steps, as no state is kept here. Defaults have to be in place before reading: an unset
// volume would otherwise read as 0, which is silence.
void set_sound_defaults(obs_data_t *settings)
{
	obs_data_set_default_bool(settings, clip_sound_key, false);
	obs_data_set_default_int(settings, clip_volume_key, 100);
	obs_data_set_default_int(settings, clip_monitoring_key, OBS_MONITORING_TYPE_NONE);
	obs_data_set_default_int(settings, scene_fade_key, int(scene_fade::cross_fade));
}

// Matching case by case keeps a stored number that is no known monitoring type from being cast
// into the enum; it becomes no monitoring.
static obs_monitoring_type monitoring_of(long long value)
{
	switch (value) {
	case OBS_MONITORING_TYPE_MONITOR_ONLY:
		return OBS_MONITORING_TYPE_MONITOR_ONLY;
	case OBS_MONITORING_TYPE_MONITOR_AND_OUTPUT:
		return OBS_MONITORING_TYPE_MONITOR_AND_OUTPUT;
	default:
		return OBS_MONITORING_TYPE_NONE;
	}
}

sound_settings read_sound_settings(obs_data_t *settings)
{
	sound_settings sound;
	sound.play_clip = obs_data_get_bool(settings, clip_sound_key);
	long long percent = obs_data_get_int(settings, clip_volume_key);
	// Clamped before scaling, so the gain stays within 0 to 1: 150 becomes 100 and then 1.0, -5
	// becomes 0, and 35 gives 0.35.
	percent = percent < 0 ? 0 : percent > 100 ? 100 : percent;
	sound.volume = float(percent) / 100.0f;
	sound.monitoring = monitoring_of(obs_data_get_int(settings, clip_monitoring_key));
	// Any other stored number leaves the struct's initial cross_fade in place.
	if (obs_data_get_int(settings, scene_fade_key) == int(scene_fade::around_cut))
		sound.fade = scene_fade::around_cut;
	return sound;
}

// The clip's volume and monitoring matter only while its sound is played.
static bool clip_sound_modified(obs_properties_t *props, obs_property_t *, obs_data_t *settings)
{
	bool play = obs_data_get_bool(settings, clip_sound_key);
	for (const char *key : {clip_volume_key, clip_monitoring_key}) {
		// The monitoring list is missing where the host cannot monitor, so the lookup may give
		// null.
		if (obs_property_t *p = obs_properties_get(props, key))
			obs_property_set_visible(p, play);
	}
	// True has the sheet redrawn, which makes the changed visibility show.
	return true;
}

static void add_monitoring_list(obs_properties_t *group)
{
	obs_property_t *list =
	    obs_properties_add_list(group, clip_monitoring_key, module_text("Sound.Monitoring"),
				    OBS_COMBO_TYPE_LIST, OBS_COMBO_FORMAT_INT);
	obs_property_list_add_int(list, module_text("Sound.Monitoring.Off"),
				  OBS_MONITORING_TYPE_NONE);
	obs_property_list_add_int(list, module_text("Sound.Monitoring.Only"),
				  OBS_MONITORING_TYPE_MONITOR_ONLY);
	obs_property_list_add_int(list, module_text("Sound.Monitoring.Both"),
				  OBS_MONITORING_TYPE_MONITOR_AND_OUTPUT);
}

void add_sound_properties(obs_properties_t *props)
{
	obs_properties_t *group = obs_properties_create();

	obs_property_t *play =
	    obs_properties_add_bool(group, clip_sound_key, module_text("Sound.PlayClip"));
	// Runs when the checkbox changes, hiding or showing the volume and monitoring rows.
	obs_property_set_modified_callback(play, clip_sound_modified);
	obs_property_t *volume = obs_properties_add_int_slider(
	    group, clip_volume_key, module_text("Sound.Volume"), 0, 100, 1);
	obs_property_int_set_suffix(volume, "%");
	// As for sources: the choice is offered where the host can monitor.
	if (obs_audio_monitoring_available())
		add_monitoring_list(group);

	obs_property_t *fade =
	    obs_properties_add_list(group, scene_fade_key, module_text("Sound.SceneFade"),
				    OBS_COMBO_TYPE_LIST, OBS_COMBO_FORMAT_INT);
	obs_property_list_add_int(fade, module_text("Sound.SceneFade.Cross"),
				  int(scene_fade::cross_fade));
	obs_property_list_add_int(fade, module_text("Sound.SceneFade.AroundCut"),
				  int(scene_fade::around_cut));

	// The sheet owns the group from here on, so it is not destroyed here.
	obs_properties_add_group(props, sound_group_key, module_text("Sound"), OBS_GROUP_NORMAL,
				 group);
}
