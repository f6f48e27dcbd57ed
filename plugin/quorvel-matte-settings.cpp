// The track matte's settings, their defaults and their part of the property
// sheet.

#include "quorvel-matte-settings.h"
#include "module-text.h"
#include "quorvel-log.h"
#include "settings-keys.h"

#include <cstring>

namespace {
// The settings reader and the property list both walk this table, so one new row makes a layout
// selectable and readable alike.
struct layout_name {
	matte_layout layout;
	// Saved settings hold this text, so changing it turns a layout saved under the old one into
	// off on the next read.
	const char *value; // stored in the settings
	const char *label; // locale key
};
constexpr layout_name layout_names[] = {
    {matte_layout::off, "off", "Matte.Off"},
    {matte_layout::beside, "beside", "Matte.Beside"},
    {matte_layout::below, "below", "Matte.Below"},
    {matte_layout::file, "file", "Matte.File"},
};
} // namespace

void set_matte_defaults(obs_data_t *settings)
{
	// Spelled as in the table's off row; a default only fills in while the user has set no value.
	obs_data_set_default_string(settings, matte_layout_key, "off");
	obs_data_set_default_string(settings, matte_path_key, "");
	obs_data_set_default_bool(settings, matte_invert_key, false);
}

// Compares the stored text with each table row: "below" matches the third, while a text such as
// "left" matches none and leaves the off the struct starts with.
matte_settings read_matte_settings(obs_data_t *settings)
{
	matte_settings matte;
	const char *value = obs_data_get_string(settings, matte_layout_key);
	for (const layout_name &name : layout_names)
		if (strcmp(value, name.value) == 0)
			matte.layout = name.layout;
	// Copied into the string, so the result does not depend on the settings object staying alive.
	matte.path = obs_data_get_string(settings, matte_path_key);
	matte.invert = obs_data_get_bool(settings, matte_invert_key);
	return matte;
}

// The clip playback marks the matte as ended right after this call, so a player waiting for its
// matte logs it once, not per picture.
void warn_unplayable_matte(const std::string &path)
{
	quorvel_log(LOG_WARNING,
		    "Quorvel track matte cannot be played, the scenes cut at the cut point: '%s'",
		    path.c_str());
}

// The matte file matters only for its own layout, the inversion for any.
static bool matte_layout_modified(obs_properties_t *props, obs_property_t *, obs_data_t *settings)
{
	// With "below", for example, the path is hidden and the inversion shown; with "off" both are
	// hidden.
	matte_layout layout = read_matte_settings(settings).layout;
	if (obs_property_t *p = obs_properties_get(props, matte_path_key))
		obs_property_set_visible(p, layout == matte_layout::file);
	if (obs_property_t *p = obs_properties_get(props, matte_invert_key))
		obs_property_set_visible(p, layout != matte_layout::off);
	// True makes the host rebuild the shown sheet; without it the new visibility would not appear.
	return true;
}

void add_matte_properties(obs_properties_t *props, const char *video_filter)
{
	obs_properties_t *group = obs_properties_create();
	obs_property_t *list =
	    obs_properties_add_list(group, matte_layout_key, module_text("Matte.Layout"),
				    OBS_COMBO_TYPE_LIST, OBS_COMBO_FORMAT_STRING);
	for (const layout_name &name : layout_names)
		obs_property_list_add_string(list, module_text(name.label), name.value);
	obs_property_set_long_description(list, module_text("Matte.Description"));
	obs_property_set_modified_callback(list, matte_layout_modified);
	obs_properties_add_path(group, matte_path_key, module_text("Matte.Path"), OBS_PATH_FILE,
				video_filter, "");
	obs_properties_add_bool(group, matte_invert_key, module_text("Matte.Invert"));
	// The parent sheet takes ownership of the group here, so it is not destroyed in this function.
	obs_properties_add_group(props, matte_group_key, module_text("Matte"), OBS_GROUP_NORMAL,
				 group);
}
