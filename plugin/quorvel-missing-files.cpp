// Missing files of the transition's settings (see quorvel-missing-files.h).

#include "quorvel-missing-files.h"

#include "quorvel-matte-settings.h"
#include "quorvel-transition.h"
#include "settings-keys.h"

#include <obs.hpp>
#include <util/platform.h>

#include <cstring>

bool clip_file_missing(const char *path)
{
	return path && *path && !strstr(path, "://") && !os_file_exists(path);
}

// Relinks a moved file: the new path goes into the settings under its key
// (the clip's or the matte's) like a path the user picked. The host hands
// over the record, not the source.
static void relink_file(void *data, const char *new_path, void *key)
{
	obs_source_t *source = static_cast<quorvel_transition *>(data)->source;
	OBSDataAutoRelease settings = obs_source_get_settings(source);
	obs_data_set_string(settings, static_cast<const char *>(key), new_path);
	obs_source_update(source, settings);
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

obs_missing_files_t *quorvel_transition_missing_files(void *data)
{
	auto *tr = static_cast<quorvel_transition *>(data);
	obs_missing_files_t *files = obs_missing_files_create();
	OBSDataAutoRelease settings = obs_source_get_settings(tr->source);
	report_if_missing(files, tr, settings, clip_path_key);
	if (read_matte_settings(settings).layout == matte_layout::file)
		report_if_missing(files, tr, settings, matte_path_key);
	return files;
}
