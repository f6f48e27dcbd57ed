#pragma once

// What the preview reports about a clip by itself: whether FFmpeg opens it
// and the frame rate its video stream states.

#include <string>

struct clip_info {
	bool opened = false;
	std::string error; // why not, when !opened
	bool has_video = false;
	int rate_num = 0; // the video stream's average frame rate
	int rate_den = 0;
	int width = 0;
	int height = 0;

	double fps() const { return rate_den > 0 ? double(rate_num) / rate_den : 0.0; }
};

clip_info read_clip_info(const std::string &path);
