#pragma once

// The transition's sound settings: whether the clip's own sound is heard
// (with its volume and OBS's monitoring choice), and how the scenes' sound
// moves from the old scene to the new one. Every default is what the
// transition did before these settings existed, so a saved scene collection
// sounds as it did: the clip silent, the scenes cross-faded linearly.

#include <obs.h>

enum class scene_fade {
	cross_fade = 0, // the old scene fades out while the new one fades in, over the whole switch
	around_cut = 1, // the old scene fades out until the cut, the new one fades in after it
};

struct sound_settings {
	bool play_clip = false;
	float volume = 1.0f; // gain of the clip's sound, 0 to 1
	obs_monitoring_type monitoring = OBS_MONITORING_TYPE_NONE;
	scene_fade fade = scene_fade::cross_fade;
};

// Adds the "Sound" group to the property sheet.
void add_sound_properties(obs_properties_t *props);
void set_sound_defaults(obs_data_t *settings);
// The settings as the module uses them; values outside their range fall
// back to the defaults (a volume is clamped).
sound_settings read_sound_settings(obs_data_t *settings);
