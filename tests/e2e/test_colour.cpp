// Clip colours match what FFmpeg itself makes of the same picture.

#include "module-test.h"

#include <cstdio>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// The first picture of a clip as full-range BGRA, converted by the ffmpeg
// command with the clip's own matrix (BT.709) and range (limited).
std::vector<uint8_t> ffmpeg_reference(const std::string &clip, int width, int height)
{
	std::string out = fixtures::temp_dir() + "/reference.bgra";
	std::string command = "ffmpeg -v error -y -i '" + clip +
			      "' -frames:v 1 -vf "
			      "scale=in_color_matrix=bt709:in_range=tv:out_range=pc,format=bgra "
			      "-f rawvideo '" +
			      out + "'";
	EXPECT_EQ(std::system(command.c_str()), 0) << command;
	std::vector<uint8_t> pixels(size_t(width) * height * 4);
	FILE *file = fopen(out.c_str(), "rb");
	EXPECT_NE(file, nullptr);
	if (file) {
		EXPECT_EQ(fread(pixels.data(), 1, pixels.size(), file), pixels.size());
		fclose(file);
	}
	return pixels;
}

class colour : public module_test {
      protected:
	void SetUp() override
	{
		options.width = 640;
		options.height = 360;
		module_test::SetUp();
	}
};

TEST_F(colour, bt709_bars_match_ffmpeg_within_three)
{
	std::string clip = fixtures::clip("colorbars_bt709.mp4");
	std::vector<uint8_t> reference = ffmpeg_reference(clip, 1280, 720);

	obs_source_t *t = make_transition(clip, 1);
	ASSERT_TRUE(wait_until_ready(t));
	begin_manual_switch(t);
	quorvel_host::captured_frame shown = frame_at(t, 0.0f);

	// The centres of the seven bars of the top row, where the picture is flat.
	for (int bar = 0; bar < 7; bar++) {
		double x = (1.0 / 8.0) + (3.0 / 4.0) * (bar + 0.5) / 7.0;
		double y = 0.25;
		const uint8_t *want = &reference[(size_t(y * 720) * 1280 + size_t(x * 1280)) * 4];
		const uint8_t *got = shown.pixel(x, y);
		for (int c = 0; c < 3; c++)
			EXPECT_NEAR(got[c], want[c], 3) << "bar " << bar << " channel " << c;
	}
}

} // namespace
