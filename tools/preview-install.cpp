/*
 * Settles which module binary, data folder, scene pictures and clip a run uses. Build-tree paths
 * come first, files found beside the running executable replace them, and options override both.
 * find_module fills the install_paths whose sample_dir find_scenes and find_clip read, so it has
 * to run before them.
 */
#include "preview-install.h"

#include <filesystem>
#include <fstream>
#include <system_error>

namespace fs = std::filesystem;

namespace {

constexpr const char *module_file = "quorvel-transition.so";

install_paths default_paths()
{
	install_paths paths;
	paths.module_binary =
	    std::string(QUORVEL_PREVIEW_BUILD_MODULE_DIR) + "/bin/64bit/" + module_file;
	paths.module_data = std::string(QUORVEL_PREVIEW_BUILD_MODULE_DIR) + "/data";
	paths.sample_dir = QUORVEL_PREVIEW_BUILD_SAMPLE_DIR;

	std::error_code ec;
	fs::path self = fs::read_symlink("/proc/self/exe", ec);
	if (ec)
		return paths;
	// Drops the file name and its folder: /usr/bin/quorvel-preview gives /usr.
	fs::path prefix = self.parent_path().parent_path();
	fs::path binary = prefix / QUORVEL_PREVIEW_INSTALLED_MODULE;
	// Binary and data switch together, so an installed module is not paired with the build tree's
	// data.
	if (fs::is_regular_file(binary, ec)) {
		paths.module_binary = binary.string();
		paths.module_data = (prefix / QUORVEL_PREVIEW_INSTALLED_DATA).string();
	}
	fs::path sample = prefix / QUORVEL_PREVIEW_INSTALLED_SAMPLE;
	if (fs::is_directory(sample, ec))
		paths.sample_dir = sample.string();
	return paths;
}

bool readable_file(const std::string &path)
{
	std::error_code ec;
	if (!fs::is_regular_file(path, ec))
		return false;
	// Being a regular file says nothing about permission, so the file is opened as well.
	std::ifstream in(path, std::ios::binary);
	return bool(in);
}

} // namespace

bool find_module(const preview_options &o, install_paths *paths, std::string *error)
{
	*paths = default_paths();
	// Replaces both module paths without falling back to the defaults; sample_dir stays as found.
	if (!o.module_dir.empty()) {
		paths->module_binary =
		    (fs::path(o.module_dir) / "bin" / "64bit" / module_file).string();
		paths->module_data = (fs::path(o.module_dir) / "data").string();
	}
	if (readable_file(paths->module_binary))
		return true;
	*error = "module not found: '" + paths->module_binary + "'" +
		 (o.module_dir.empty() ? " (build the quorvel-transition target)"
				       : " (--module names the folder holding bin/64bit and data)");
	return false;
}

bool find_scenes(const install_paths &paths, preview_options *o, std::string *error)
{
	const char *default_names[2] = {"scene-a.png", "scene-b.png"};
	scene_choice *scenes[2] = {&o->scene_a, &o->scene_b};
	for (int i = 0; i < 2; i++) {
		scene_choice &s = *scenes[i];
		// No colour and no path means the scene was not given.
		if (!s.is_colour && s.path.empty())
			s.path = (fs::path(paths.sample_dir) / default_names[i]).string();
		if (!s.is_colour && !readable_file(s.path)) {
			*error = std::string("scene ") + (i == 0 ? "A" : "B") + ": '" + s.path +
				 "' is neither a colour #RRGGBB nor a readable picture file";
			return false;
		}
	}
	return true;
}

std::string find_clip(const install_paths &paths, const preview_options &o)
{
	if (!o.clip.empty())
		return o.clip;
	// Returned without checking that the file exists.
	return (fs::path(paths.sample_dir) / "quorvel-sample.webm").string();
}
