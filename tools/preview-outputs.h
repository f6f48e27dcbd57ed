#pragma once

// Everything the preview writes, fed one output frame at a time as the
// switch is captured: the video, the frame files on request, and the
// thumbnails and labels that become the contact sheet and frames.csv.

#include "bgra-image.h"
#include "video-writer.h"

#include <cstdint>
#include <string>
#include <vector>

struct frame_label {
	int64_t time_us = 0; // from the switch's first frame; negative before it
	int picture = 0;     // clip picture drawn, 1-based; 0 for none
	char scene = 'A';    // the scene under the clip; 'M' where a track matte mixed A and B
	bool in_switch = false;
};

struct outputs_config {
	std::string dir;
	bool frames = false;
	int width = 0;
	int height = 0;
	int fps = 0;
	int thumb_width = 320;
	size_t sheet_tiles = 16;
	int sound_rate = 0; // the video's sound, stereo at this rate; 0 for none
};

class preview_outputs {
      public:
	// Opens the video; the folders must exist.
	bool open(const outputs_config &config, std::string *error);
	bool add(const uint8_t *bgra, int stride, const frame_label &label, std::string *error);
	// Appends sound to the video, from its first frame on (before finish).
	bool add_sound(const float *left, const float *right, size_t count, std::string *error);
	// Writes the contact sheet and frames.csv and finishes the video.
	bool finish(const std::string &title, std::string *error);

	size_t frame_count() const { return labels.size(); }
	const char *video_encoder() const { return video.encoder_name(); }
	std::string sheet_path() const;
	std::string video_path() const;
	std::string csv_path() const;
	std::string frames_dir() const;

      private:
	struct kept_thumbnail {
		size_t frame = 0; // index into labels
		bgra_image thumbnail;
	};

	void keep_thumbnail(size_t frame, bgra_image thumbnail);

	outputs_config config;
	video_writer video;
	std::vector<frame_label> labels;
	std::vector<int> tile_of; // per frame: tile index on the sheet, or -1
	std::vector<kept_thumbnail> thumbnails;
	kept_thumbnail newest; // the latest frame of the switch, always a candidate
	size_t switch_frames = 0;
	size_t stride = 1; // every stride-th frame of the switch is kept
	int thumb_height = 0;
};
