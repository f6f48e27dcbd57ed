#pragma once

// The transition's track matte: a greyscale picture paired with each clip
// picture whose brightness chooses per pixel between the old scene (black)
// and the new one (white) under the clip. It is off by default, so a saved
// scene collection cuts at its cut point as before.

#include <obs.h>

#include <string>

enum class matte_layout {
	off,    // the scenes cut at the cut point
	beside, // the file's left half is the clip, its right half the matte
	below,  // the file's top half is the clip, its bottom half the matte
	file,   // the matte is a file of its own, its pictures paired by number
};

struct matte_settings {
	matte_layout layout = matte_layout::off;
	std::string path;    // the separate matte file (layout file)
	bool invert = false; // white shows the old scene, black the new one

	bool operator==(const matte_settings &) const = default;
};

// Adds the "Track matte" group to the property sheet; video_filter is the
// file picker's filter for the matte file.
void add_matte_properties(obs_properties_t *props, const char *video_filter);
void set_matte_defaults(obs_data_t *settings);
// The settings as the module uses them; an unknown layout is off.
matte_settings read_matte_settings(obs_data_t *settings);
// Logs that the matte file cannot be played and the scenes cut instead.
void warn_unplayable_matte(const std::string &path);
