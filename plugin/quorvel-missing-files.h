#pragma once

// Files the transition's settings name that are not there, offered to the
// user to relink.

#include <obs.h>
#include <obs-missing-files.h>

// A local clip file that is not there (an empty path or a URL never is).
bool clip_file_missing(const char *path);
// The clip and a separate matte file, when they are local files that are
// not there.
obs_missing_files_t *quorvel_transition_missing_files(void *data);
