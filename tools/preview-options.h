#pragma once

// The preview's command line.

#include <cstdint>
#include <string>

// A scene under the clip: a solid colour or a picture file. Neither set
// means the built-in picture.
struct scene_choice {
	bool is_colour = false;
	uint32_t rgb = 0; // 0xRRGGBB when is_colour
	std::string path; // picture file, when not a colour
};

struct preview_options {
	std::string clip; // empty: the bundled sample clip
	bool cut_frame_given = false;
	long long cut_frame = 0;
	// A cut at a time from the clip's start instead of at a picture.
	bool cut_ms_given = false;
	long long cut_ms = 0;
	scene_choice scene_a;
	scene_choice scene_b;
	uint32_t width = 1280;
	uint32_t height = 720;
	uint32_t fps = 60;
	std::string out_dir = "preview-out";
	bool frames = false;
	bool hw_decode = true;
	bool preload = false;   // decode the clip into memory before the switch
	std::string module_dir; // empty: the module this program was built with
	int thumb_width = 320;
	bool verbose = false;
	bool help = false;

	// The module's sound settings, with its defaults: the clip silent, the
	// scenes cross-faded.
	bool clip_sound = false;
	int clip_volume = 100;   // percent
	int clip_monitoring = 0; // 0 off, 1 monitor only (mute output), 2 monitor and output
	int scene_fade = 0;      // 0 cross-fade, 1 fade out until the cut and in after it
	// Scene A and scene B each get a tone, so that the video's sound shows
	// how the scenes' sound moves.
	bool scene_tones = false;

	// The module's track matte: 0 off (the default), 1 beside the clip in
	// its file, 2 below it, 3 the clip's file is the matte alone, 4 the
	// separate matte_file; inverted or not.
	int matte = 0;
	std::string matte_file;
	bool matte_invert = false;
};

// Limits of what the preview renders; outside them the options are refused.
inline constexpr uint32_t preview_min_side = 16;
inline constexpr uint32_t preview_max_side = 8192;
inline constexpr uint32_t preview_max_fps = 240;
inline constexpr int preview_min_thumb = 64;
inline constexpr int preview_max_thumb = 1280;

// Fills options from argv. On bad input returns false with a one-line
// error; usage_error tells that the usage line should follow it.
bool parse_preview_options(int argc, char **argv, preview_options *options, std::string *error,
			   bool *usage_error);

// Parses "#RRGGBB".
bool parse_colour(const std::string &text, uint32_t *rgb);

// The one-line usage and the full help text.
const char *preview_usage();
const char *preview_help();
