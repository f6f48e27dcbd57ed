#pragma once

// What each render of a transition reports about its clip picture: which
// picture is drawn over which scene, the bytes uploaded for it and whether
// it was converted to BGRA on the CPU (the scaler path) or goes to the card
// as its planes. Also ffmpeg's own BGRA of a clip's first picture, the
// reference the drawn colours are held to.

#include "clip-watch.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace upload_watch {

// The render log of clip-watch.h, whose entries carry the bytes uploaded
// and the path of each picture drawn.
using render_entry = clip_watch::render_log::entry;
using upload_log = clip_watch::render_log;

// Bytes of a picture of the format with unpadded rows: what the planes of
// a decoded picture amount to, uploaded as they are.
inline long long picture_bytes(const char *pix_fmt, int width, int height)
{
	return av_image_get_buffer_size(av_get_pix_fmt(pix_fmt), width, height, 1);
}

// Every picture drawn went the expected path, and each upload of a new
// picture wrote the expected bytes.
inline void expect_uploads(const std::vector<render_entry> &renders, bool cpu_converted,
			   long long bytes)
{
	size_t drawn = 0;
	for (const render_entry &e : renders) {
		if (e.picture <= 0)
			continue;
		drawn++;
		EXPECT_EQ(e.cpu_converted, cpu_converted) << "picture " << e.picture;
		if (e.uploaded != 0) {
			EXPECT_EQ(e.uploaded, bytes) << "picture " << e.picture;
		}
	}
	EXPECT_GT(drawn, 0u) << "no picture was drawn";
}

// A picture that goes to the card as its planes, of a clip slower or
// smaller than the output, is turned into RGBA once: in the render that
// uploads it, whatever number of frames then draw it. Other pictures (the
// scaler's BGRA, or planes drawn as they are) never are. Gives the frames
// that drew the picture of the frame before again.
inline size_t expect_each_picture_converted_once(const std::vector<render_entry> &renders,
						 bool converts)
{
	std::vector<long long> conversions;
	long long previous = 0;
	size_t repeats = 0;
	for (const render_entry &e : renders) {
		if (e.picture <= 0) {
			EXPECT_FALSE(e.converted) << "a render without a picture converted one";
			continue;
		}
		bool first_frame = e.picture != previous;
		repeats += first_frame ? 0 : 1;
		if (e.converted) {
			conversions.push_back(e.picture);
			EXPECT_TRUE(first_frame) << "picture " << e.picture << " converted again";
			EXPECT_GT(e.uploaded, 0)
			    << "picture " << e.picture << " converted without an upload";
		} else if (first_frame && converts) {
			ADD_FAILURE() << "picture " << e.picture << " drawn unconverted";
		}
		previous = e.picture;
	}
	if (!converts) {
		EXPECT_TRUE(conversions.empty()) << "a picture drawn as it is was converted";
		return repeats;
	}
	EXPECT_FALSE(conversions.empty()) << "no picture was converted";
	EXPECT_TRUE(std::is_sorted(conversions.begin(), conversions.end()));
	EXPECT_EQ(std::adjacent_find(conversions.begin(), conversions.end()), conversions.end())
	    << "a picture was converted twice";
	return repeats;
}

// The clip's first picture as BGRA, converted by the ffmpeg command with
// the given filter options for the scaler (empty: ffmpeg's own choice).
inline std::vector<uint8_t> ffmpeg_bgra(const std::string &clip, const std::string &scale,
					int width, int height)
{
	std::string out = fixtures::temp_dir() + "/reference.bgra";
	std::string filters = scale.empty() ? "format=bgra" : "scale=" + scale + ",format=bgra";
	std::string command = "ffmpeg -v error -nostdin -y -i '" + clip + "' -frames:v 1 -vf " +
			      filters + " -f rawvideo '" + out + "'";
	EXPECT_EQ(std::system(command.c_str()), 0) << command;
	std::vector<uint8_t> pixels(size_t(width) * size_t(height) * 4);
	FILE *file = fopen(out.c_str(), "rb");
	EXPECT_NE(file, nullptr) << out;
	if (file) {
		EXPECT_EQ(fread(pixels.data(), 1, pixels.size(), file), pixels.size());
		fclose(file);
	}
	return pixels;
}

// A clip picture's pixel (b, g, r, a) drawn with straight alpha over an
// opaque scene colour (0xAARRGGBB).
inline void composite(const uint8_t *clip, uint32_t scene_argb, double out[3])
{
	const double scene[3] = {double(scene_argb & 0xff), double((scene_argb >> 8) & 0xff),
				 double((scene_argb >> 16) & 0xff)};
	double a = clip[3] / 255.0;
	for (int c = 0; c < 3; c++)
		out[c] = clip[c] * a + scene[c] * (1.0 - a);
}

} // namespace upload_watch
