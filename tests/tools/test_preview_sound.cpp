// The preview's video carries the transition's sound: the clip's sound in
// its window of the switch at the volume asked for, over the scenes' tones
// moving as the fade asked for. The MP4's sound is decoded with FFmpeg and
// read per 10 ms block, in which each tone has whole cycles.

#include "ff-owners.h"
#include "fixtures.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr int fps = 30;
constexpr int rate = 48000;
constexpr int block = rate / 100;
// sound_window.mov: 1 kHz at 0.5 from 0.5 s to 1.0 s of its 1.5 s.
constexpr double clip_hz = 1000.0;
constexpr double tone_a_hz = 400.0;
constexpr double tone_b_hz = 700.0;
constexpr double tone_level = 0.2; // the preview's scene tones
constexpr double silent = 0.02;    // AAC leaves a little of everything everywhere

std::string quoted(const std::string &text)
{
	std::string out = "'";
	for (char c : text)
		out += c == '\'' ? std::string("'\\''") : std::string(1, c);
	return out + "'";
}

// Runs the preview into dir; its exit status.
int run_preview(const std::vector<std::string> &args, const fs::path &dir)
{
	std::string command = quoted(QUORVEL_PREVIEW_BINARY);
	for (const std::string &arg : args) {
		command += ' ';
		command += quoted(arg);
	}
	// Appended piece by piece: GCC 12 warns falsely about a chain of
	// string additions here in optimised builds.
	command += " --out ";
	command += quoted(dir.string());
	command += " >";
	command += quoted((dir / "stdout.txt").string());
	command += " 2>&1";
	int status = std::system(command.c_str());
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The left channel of the file's sound, decoded.
std::vector<float> decode_left(const fs::path &path)
{
	std::vector<float> left;
	AVFormatContext *raw = nullptr;
	if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0)
		return left;
	ff_input_ptr input(raw);
	if (avformat_find_stream_info(raw, nullptr) < 0)
		return left;
	const AVCodec *codec = nullptr;
	int index = av_find_best_stream(raw, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
	if (index < 0)
		return left;
	ff_codec_ptr decoder(avcodec_alloc_context3(codec));
	avcodec_parameters_to_context(decoder.get(), raw->streams[index]->codecpar);
	if (avcodec_open2(decoder.get(), codec, nullptr) < 0)
		return left;
	ff_packet_ptr packet(av_packet_alloc());
	ff_frame_ptr frame(av_frame_alloc());
	auto take = [&] {
		while (avcodec_receive_frame(decoder.get(), frame.get()) >= 0) {
			// FFmpeg's AAC decoder gives planar float.
			const float *in = reinterpret_cast<const float *>(frame->extended_data[0]);
			left.insert(left.end(), in, in + frame->nb_samples);
			av_frame_unref(frame.get());
		}
	};
	while (av_read_frame(raw, packet.get()) >= 0) {
		if (packet->stream_index == index &&
		    avcodec_send_packet(decoder.get(), packet.get()) >= 0)
			take();
		av_packet_unref(packet.get());
	}
	avcodec_send_packet(decoder.get(), nullptr);
	take();
	return left;
}

// The amplitude of a frequency in the 10 ms block starting at a sample.
double amplitude(const std::vector<float> &s, double hz, long from)
{
	if (from < 0 || size_t(from + block) > s.size())
		return -1.0;
	double re = 0.0, im = 0.0;
	for (long i = 0; i < block; i++) {
		double phase = 2.0 * M_PI * hz * double(i) / rate;
		re += s[size_t(from + i)] * cos(phase);
		im -= s[size_t(from + i)] * sin(phase);
	}
	return 2.0 * sqrt(re * re + im * im) / block;
}

// The frame where the switch starts, from frames.csv.
long first_switch_frame(const fs::path &csv)
{
	std::ifstream in(csv);
	std::string line;
	std::getline(in, line); // header
	while (std::getline(in, line)) {
		std::vector<std::string> cells;
		std::istringstream row(line);
		for (std::string cell; std::getline(row, cell, ',');)
			cells.push_back(cell);
		if (cells.size() > 4 && cells[4] == "1")
			return std::stol(cells[0]);
	}
	return -1;
}

class preview_sound : public testing::Test {
      protected:
	void SetUp() override
	{
		dir = fs::path(fixtures::temp_dir()) /
		      testing::UnitTest::GetInstance()->current_test_info()->name();
		fs::create_directories(dir);
	}

	// Renders a switch of the sound clip with the scenes' tones; the sound
	// of the video from the switch's first frame on.
	std::vector<float> render(std::vector<std::string> args)
	{
		std::vector<std::string> all = {"--clip",        fixtures::clip("sound_window.mov"),
						"--size",        "320x180",
						"--fps",         std::to_string(fps),
						"--scene-tones", "--no-hw-decode"};
		all.insert(all.end(), args.begin(), args.end());
		EXPECT_EQ(run_preview(all, dir), 0);
		long first = first_switch_frame(dir / "frames.csv");
		EXPECT_GE(first, 1) << "the switch starts after scene A's frames";
		std::vector<float> left = decode_left(dir / "switch.mp4");
		EXPECT_FALSE(left.empty()) << "the video has no sound";
		before = size_t(first) * rate / fps;
		if (before > left.size())
			return {};
		return std::vector<float>(left.begin() + long(before), left.end());
	}

	fs::path dir;
	size_t before = 0; // samples of the video before the switch
};

TEST_F(preview_sound, carries_the_clip_sound_at_its_volume_over_the_faded_scenes)
{
	std::vector<float> s = render(
	    {"--clip-sound", "--clip-volume", "50", "--scene-fade", "cut", "--cut-frame", "16"});
	ASSERT_GT(s.size(), size_t(rate) * 3 / 2);
	for (long ms = 0; ms + 10 <= 1500; ms += 10) {
		long at = ms * rate / 1000;
		double clip = amplitude(s, clip_hz, at);
		if (ms >= 520 && ms + 10 <= 980) {
			EXPECT_NEAR(clip, 0.25, 0.025) << "the clip's tone at " << ms << " ms";
		} else if (ms + 10 <= 480 || ms >= 1020) {
			EXPECT_LT(clip, silent) << "no clip tone at " << ms << " ms";
		}
		// Picture 16 starts at 0.5 s: scene A is gone by then, and
		// scene B comes in only after it.
		if (ms >= 520) {
			EXPECT_LT(amplitude(s, tone_a_hz, at), silent) << "scene A at " << ms;
		}
		if (ms + 10 <= 480) {
			EXPECT_LT(amplitude(s, tone_b_hz, at), silent) << "scene B at " << ms;
		}
	}
	EXPECT_NEAR(amplitude(s, tone_b_hz, rate * 3 / 2 + block), tone_level, 0.02)
	    << "scene B after the switch";
}

TEST_F(preview_sound, keeps_the_clip_silent_by_default_and_cross_fades_the_scenes)
{
	std::vector<float> s = render({});
	ASSERT_GT(s.size(), size_t(rate) * 3 / 2);
	for (long ms = 0; ms + 10 <= 1500; ms += 10)
		EXPECT_LT(amplitude(s, clip_hz, ms * rate / 1000), silent) << ms << " ms";
	ASSERT_GE(before, size_t(block));
	// Halfway through the switch each scene is at half its level.
	EXPECT_NEAR(amplitude(s, tone_a_hz, rate * 3 / 4 - block / 2), tone_level / 2, 0.02);
	EXPECT_NEAR(amplitude(s, tone_b_hz, rate * 3 / 4 - block / 2), tone_level / 2, 0.02);
}

} // namespace
