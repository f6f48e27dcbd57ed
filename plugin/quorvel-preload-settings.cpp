// The preload setting, its default and its part of the property sheet.

#include "quorvel-preload-settings.h"

#include "module-text.h"
#include "settings-keys.h"

#include <cstdio>

void set_preload_defaults(obs_data_t *settings)
{
	obs_data_set_default_bool(settings, preload_key, false);
}

bool read_preload_setting(obs_data_t *settings)
{
	return obs_data_get_bool(settings, preload_key);
}

// The note follows the box at once; its figures come with the refresh the
// store's fill asks for.
static bool preload_modified(obs_properties_t *props, obs_property_t *, obs_data_t *settings)
{
	if (!read_preload_setting(settings))
		show_preload_note(props, {});
	return true;
}

void add_preload_properties(obs_properties_t *props)
{
	obs_property_t *box = obs_properties_add_bool(props, preload_key, module_text("Preload"));
	obs_property_set_long_description(box, module_text("Preload.Description"));
	obs_property_set_modified_callback(box, preload_modified);
	obs_property_t *note =
	    obs_properties_add_text(props, preload_note_property, "", OBS_TEXT_INFO);
	obs_property_set_visible(note, false);
}

// Bytes as the sheet shows them: MiB, one decimal below ten.
static std::string mebibytes(uint64_t bytes)
{
	double mib = double(bytes) / (1024.0 * 1024.0);
	char text[32];
	snprintf(text, sizeof(text), mib < 10.0 ? "%.1f MiB" : "%.0f MiB", mib);
	return text;
}

std::string preload_note_text(const clip_store_entry *entry)
{
	if (!entry)
		return {};
	switch (clip_store_status(*entry)) {
	case store_status::filling:
		return module_text("Preload.Loading");
	case store_status::failed:
		return module_text("Preload.Failed");
	case store_status::filled:
		break;
	}
	store_size size = clip_store_size(*entry);
	return std::string(module_text("Preload.Memory")) + " " + mebibytes(size.compact) + " (" +
	       module_text("Preload.Raw") + " " + mebibytes(size.raw) + ")";
}

void show_preload_note(obs_properties_t *props, const std::string &text)
{
	obs_property_t *note = obs_properties_get(props, preload_note_property);
	if (!note)
		return;
	obs_property_set_description(note, text.c_str());
	obs_property_set_visible(note, !text.empty());
}
