#pragma once

// The summary the preview prints after a switch: the clip, the settings it
// was rendered with, how its pictures met the run's timeline, and where
// the outputs went.

#include "clip-info.h"
#include "preview-capture.h"
#include "preview-options.h"
#include "preview-outputs.h"

#include <cstdint>
#include <string>

struct summary_facts {
	const preview_options *options = nullptr;
	const clip_info *clip = nullptr;
	std::string clip_path;
	bool clip_usable = false;  // false: the placeholder card was rendered
	long long frame_count = 1; // the clip's pictures, as the module counts them
	long long cut_frame = 1;
	const switch_run *run = nullptr;
	const preview_outputs *outputs = nullptr;
	uint32_t lagged = 0; // output frames the host rendered too late
};

// Prints the summary to stdout.
void print_summary(const summary_facts &facts);
