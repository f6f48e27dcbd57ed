#pragma once

// Where the preview finds the module, its data and the bundled sample:
// next to an installed copy of itself (<prefix>/bin), else in the build
// tree it was built in, unless the options name them.

#include "preview-options.h"

#include <string>

struct install_paths {
	std::string module_binary;
	std::string module_data;
	std::string sample_dir;
};

// The module named by --module, or the installed or built one in paths;
// false and error when that is not a readable file.
bool find_module(const preview_options &options, install_paths *paths, std::string *error);
// Fills in the bundled scene pictures where no scene is given; false and
// error when a scene is neither a colour nor a readable picture file.
bool find_scenes(const install_paths &paths, preview_options *options, std::string *error);
// The clip the options name, or the bundled sample.
std::string find_clip(const install_paths &paths, const preview_options &options);
