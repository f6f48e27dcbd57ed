// The clip probe and the length it gives, on generated clips, without a host.

#include "clip-probe.h"
#include "fixtures.h"

#include <obs.h>
#include <util/base.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdarg>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct captured_log {
	std::mutex mutex;
	std::vector<std::string> lines;
};

captured_log *active_log = nullptr;

void capture_line(int, const char *format, va_list args, void *)
{
	char text[4096];
	vsnprintf(text, sizeof(text), format, args);
	std::lock_guard lock(active_log->mutex);
	active_log->lines.push_back(text);
}

class clip_probe_test : public ::testing::Test {
      protected:
	captured_log log;
	log_handler_t previous_handler = nullptr;
	void *previous_param = nullptr;

	void SetUp() override
	{
		active_log = &log;
		base_get_log_handler(&previous_handler, &previous_param);
		base_set_log_handler(capture_line, nullptr);
		clip_probe_cache_clear();
	}
	void TearDown() override { base_set_log_handler(previous_handler, previous_param); }

	size_t logged(const std::string &needle)
	{
		std::lock_guard lock(log.mutex);
		size_t n = 0;
		for (const std::string &line : log.lines)
			n += line.find(needle) != std::string::npos;
		return n;
	}
};

// Every picture is counted, also those a decoder holds back for reordering.
TEST_F(clip_probe_test, counts_what_ffprobe_counts)
{
	for (const char *name :
	     {"h264_bframes.mp4", "vp9_alpha.webm", "index_alpha.mov", "index_vp9_alpha.webm",
	      "video_audio.mp4", "ten_frames.mp4", "truncated_faststart.mp4"}) {
		std::string path = fixtures::clip(name);
		int expected = fixtures::ffprobe_count_frames(path);
		ASSERT_GT(expected, 1) << name;
		EXPECT_EQ(count_clip_frames(path.c_str()), expected) << name;
	}
	// The stream the playback plays: the second, marked default (ffprobe
	// counts the first).
	EXPECT_EQ(count_clip_frames(fixtures::clip("two_videos.mp4").c_str()), 60);
}

TEST_F(clip_probe_test, single_pictures_count_one)
{
	EXPECT_EQ(count_clip_frames(fixtures::clip("one_frame.mp4").c_str()), 1);
	EXPECT_EQ(count_clip_frames(fixtures::clip("image.png").c_str()), 1);
}

TEST_F(clip_probe_test, no_path_opens_nothing)
{
	EXPECT_EQ(count_clip_frames(nullptr), 0);
	EXPECT_TRUE(log.lines.empty());
}

struct bad_input {
	const char *label;
	std::string path;
	std::string message;
};

// One warning each, with the module's prefix, naming the clip and FFmpeg's
// reason after the text.
TEST_F(clip_probe_test, unreadable_inputs_are_no_clip_with_one_warning)
{
	std::string dir = fixtures::temp_dir();
	std::vector<bad_input> cases = {
	    {"missing file", dir + "/does-not-exist.mp4",
	     "Couldn't open quorvel video file: " + dir +
		 "/does-not-exist.mp4 (No such file or directory)"},
	    {"empty path", "", "Couldn't open quorvel video file"},
	    {"directory", dir, "Couldn't open quorvel video file: " + dir + " ("},
	    {"zero bytes", fixtures::clip("zero_bytes.mp4"), "Couldn't open quorvel video file"},
	    {"truncated", fixtures::clip("truncated.mp4"),
	     ": " + fixtures::clip("truncated.mp4") + " ("},
	    {"text named .mp4", fixtures::clip("text.mp4"),
	     ": " + fixtures::clip("text.mp4") + " ("},
	    {"random bytes", fixtures::clip("random.mp4"),
	     ": " + fixtures::clip("random.mp4") + " ("},
	    {"audio only", fixtures::clip("audio_only.m4a"), "has no video stream"},
	};
	for (const bad_input &c : cases) {
		log.lines.clear();
		EXPECT_EQ(count_clip_frames(c.path.c_str()), -1) << c.label;
		EXPECT_EQ(logged(c.message), 1u) << c.label;
		ASSERT_EQ(log.lines.size(), 1u) << c.label;
		// A user's log shows which module the line comes from.
		EXPECT_EQ(log.lines[0].rfind("[quorvel-transition] ", 0), 0u) << log.lines[0];
	}
}

struct duration_case {
	const char *clip;
	int64_t expected_ms;
};

// The length truncates after dividing by the rate's numerator first.
TEST_F(clip_probe_test, length_follows_count_and_rate)
{
	for (duration_case c :
	     {duration_case{"frames201_25fps.mp4", 8039}, duration_case{"frames60_ntsc.mp4", 2002},
	      duration_case{"ten_frames.mp4", 400}}) {
		clip_probe probe = probe_clip(fixtures::clip(c.clip).c_str());
		ASSERT_GT(probe.count, 1) << c.clip;
		EXPECT_EQ(clip_duration_ms(uint64_t(probe.count), probe), c.expected_ms) << c.clip;
	}
}

TEST_F(clip_probe_test, no_frame_rate_falls_back_to_stream_duration)
{
	clip_probe probe;
	probe.count = 50;
	probe.frame_rate = {0, 1};
	probe.stream_duration_ms = 1234;
	EXPECT_EQ(clip_duration_ms(50, probe), 1234);
	probe.stream_duration_ms = -1;
	EXPECT_EQ(clip_duration_ms(50, probe), -1);
	probe.frame_rate = {25, 0};
	EXPECT_EQ(clip_duration_ms(50, probe), -1);
}

// A second probe of an unchanged file is answered from the cache; touching
// the file makes it decode again.
TEST_F(clip_probe_test, unchanged_clip_is_not_decoded_twice)
{
	std::string copy = fixtures::temp_dir() + "/cached.mp4";
	std::filesystem::copy_file(fixtures::clip("h264_bframes.mp4"), copy,
				   std::filesystem::copy_options::overwrite_existing);

	auto timed = [&] {
		auto start = std::chrono::steady_clock::now();
		int count = count_clip_frames(copy.c_str());
		return std::make_pair(count, std::chrono::steady_clock::now() - start);
	};
	auto [first, first_time] = timed();
	auto [second, second_time] = timed();
	EXPECT_EQ(first, 60);
	EXPECT_EQ(second, 60);
	EXPECT_LT(second_time, first_time);

	// Replace the clip by a shorter one under the same name.
	std::filesystem::copy_file(fixtures::clip("ten_frames.mp4"), copy,
				   std::filesystem::copy_options::overwrite_existing);
	EXPECT_EQ(count_clip_frames(copy.c_str()), 10);
}

} // namespace
