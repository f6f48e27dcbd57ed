// The clip probe and the length it gives, on generated clips, without a host.

#include "clip-probe.h"
#include "fixtures.h"
#include "log-capture.h"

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

class clip_probe_test : public ::testing::Test {
      protected:
	log_capture log;

	void SetUp() override { clip_probe_cache_clear(); }

	size_t logged(const std::string &needle) { return log.count(needle); }
};

// Every picture is counted, also those a decoder holds back for reordering.
TEST_F(clip_probe_test, counts_what_ffprobe_counts)
{
	for (const char *name :
	     {"h264_bframes.mp4", "vp9_alpha.webm", "index_alpha.mov", "index_vp9_alpha.webm",
	      "video_audio.mp4", "ten_frames.mp4", "truncated_faststart.mp4"}) {
		std::string path = fixtures::clip(name);
		int expected = fixtures::ffprobe_count_frames(path);
		// A count of one or less would make the comparison below prove little, so the test stops
		// there.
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

// A null path gives 0 and stays silent, unlike the empty string in the next test, which gives -1
// and a warning.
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
	// 201 frames at 25 per second last exactly 8040 ms, so the expected 8039 pins the truncation;
	// 10 frames at that rate give 400. 60 frames at 30000/1001 per second give 2002.
	for (duration_case c :
	     {duration_case{"frames201_25fps.mp4", 8039}, duration_case{"frames60_ntsc.mp4", 2002},
	      duration_case{"ten_frames.mp4", 400}}) {
		clip_probe probe = probe_clip(fixtures::clip(c.clip).c_str());
		ASSERT_GT(probe.count, 1) << c.clip;
		EXPECT_EQ(clip_duration_ms(uint64_t(probe.count), probe), c.expected_ms) << c.clip;
	}
}

// A zero numerator and a zero denominator both count as no rate. The stream duration is then
// returned as it is, including -1 when that is unknown too.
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
	// Works on a copy because the file is overwritten further down.
	std::string copy = fixtures::temp_dir() + "/cached.mp4";
	std::filesystem::copy_file(fixtures::clip("h264_bframes.mp4"), copy,
				   std::filesystem::copy_options::overwrite_existing);

	auto timed = [&] {
		auto start = std::chrono::steady_clock::now();
		int count = count_clip_frames(copy.c_str());
		return std::make_pair(count, std::chrono::steady_clock::now() - start);
	};
	// The first call has to decode, as SetUp emptied the cache; only then does the comparison of
	// times mean anything.
	auto [first, first_time] = timed();
	auto [second, second_time] = timed();
	EXPECT_EQ(first, 60);
	EXPECT_EQ(second, 60);
	EXPECT_LT(second_time, first_time);

	// Replace the clip by a shorter one under the same name.
	std::filesystem::copy_file(fixtures::clip("ten_frames.mp4"), copy,
				   std::filesystem::copy_options::overwrite_existing);
	// A cache keyed on the path alone would still answer 60 here.
	EXPECT_EQ(count_clip_frames(copy.c_str()), 10);
}

// A clip rewritten within the same second to the same size is still a new
// file: the cache tells them apart by the modification time's fraction.
TEST_F(clip_probe_test, rewrite_within_a_second_is_probed_again)
{
	namespace fs = std::filesystem;
	std::string copy = fixtures::temp_dir() + "/rewritten.mp4";
	std::string longer = fixtures::clip("h264_bframes.mp4");
	uintmax_t size = fs::file_size(longer);
	auto second = std::chrono::floor<std::chrono::seconds>(fs::file_time_type::clock::now());

	// Ten pictures, padded to the longer clip's size (readers stop at the
	// last box).
	fs::copy_file(fixtures::clip("ten_frames.mp4"), copy, fs::copy_options::overwrite_existing);
	fs::resize_file(copy, size);
	fs::last_write_time(copy, second + std::chrono::milliseconds(100));
	EXPECT_EQ(count_clip_frames(copy.c_str()), 10);

	fs::copy_file(longer, copy, fs::copy_options::overwrite_existing);
	ASSERT_EQ(fs::file_size(copy), size);
	fs::last_write_time(copy, second + std::chrono::milliseconds(400));
	EXPECT_EQ(count_clip_frames(copy.c_str()), 60);
}

} // namespace
