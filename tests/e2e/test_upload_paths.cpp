// Which path a clip's pictures take to the graphics card, end to end: a
// format only the scaler converts still plays frame-exact; a clip whose
// hardware decoding cannot start falls back to software with its warning
// and goes to the card as its planes.

#include "clip-watch.h"
#include "upload-log.h"

extern "C" {
#include <libavutil/hwcontext.h>
}

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace clip_watch;
using namespace upload_watch;

bool vaapi_device_available()
{
	AVBufferRef *device = nullptr;
	if (av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VAAPI, nullptr, nullptr, 0) < 0)
		return false;
	av_buffer_unref(&device);
	return true;
}

// An opaque index clip's run, read back and as render reports it: its
// pictures from the first to the last in order, then an empty clip layer;
// scene B under the clip exactly from the cut-frame-th picture on.
void expect_opaque_run(const std::vector<observed> &seen, const std::vector<render_entry> &renders,
		       int pictures, int cut_frame)
{
	expect_pictures_in_order(seen, pictures);
	for (const render_entry &e : renders) {
		if (e.picture > 0) {
			EXPECT_EQ(e.scene_b, e.picture >= cut_frame) << "picture " << e.picture;
		}
	}
}

class upload_paths : public watching_test {
      protected:
	// One switch from its first frame, once the transition is ready: what
	// each frame showed and what each render reported.
	struct played {
		std::vector<observed> seen;
		std::vector<render_entry> renders;
	};
	void play(obs_source_t *t, played *out)
	{
		ASSERT_TRUE(wait_until_ready(t));
		out->seen = watch_switch(t, 0.0f, 4000ms, {}, &out->renders);
	}
};

struct path_case {
	const char *name;
	const char *clip;
	bool hw_decode; // asked for: with no device here it falls back, with a warning
	int pictures;
	int cut_frame;
	bool alpha;         // the scene shows through every picture, so each frame's is read
	bool cpu_converted; // the scaler's BGRA, not the decoder's planes
	// Planes turned into RGBA once a picture: a 30 fps clip on the 60 fps
	// output, of no more pixels than the output has, is; one of more
	// pixels is drawn from its planes.
	bool converted;
	const char *upload_format; // what each new picture's upload amounts to
	int width;
	int height;
};

// A failing case is named in gtest's report, not shown as its bytes.
void PrintTo(const path_case &c, std::ostream *out)
{
	*out << c.name;
}

constexpr path_case path_cases[] = {
    // Paletted and 4:1:1 pictures have no plane path: the scaler converts
    // them to BGRA, and they play as every clip does.
    {"pal8", "paths-pal8.mov", false, 24, 12, true, true, false, "bgra", 160, 90},
    {"yuv411p", "paths-yuv411p.mkv", false, 24, 12, false, true, false, "bgra", 160, 90},
    // No device to decode on: the software decoder takes over, and its
    // pictures go to the card as their planes, byte for byte.
    {"vp9_alpha_hardware", "index_vp9_alpha.webm", true, 24, 12, true, false, true, "yuva420p", 320,
     180},
    {"h264_odd_chroma_width_hardware", "index_h264_426x240.mp4", true, 30, 15, false, false, false,
     "yuv420p", 426, 240},
};

class upload_path_cases : public upload_paths, public testing::WithParamInterface<path_case> {};

TEST_P(upload_path_cases, pictures_take_their_path_and_play_in_order)
{
	const path_case &c = GetParam();
	if (c.hw_decode && vaapi_device_available())
		GTEST_SKIP() << "a hardware device is there; its pictures would be NV12";
	obs_source_t *t = make_transition(fixtures::clip(c.clip), c.cut_frame, c.hw_decode);
	ASSERT_NE(t, nullptr);
	ASSERT_EQ(setting_int(t, "numberOfFrames"), c.pictures);
	played run;
	ASSERT_NO_FATAL_FAILURE(play(t, &run));
	if (c.alpha)
		expect_frame_exact_run(run.seen, c.pictures, c.cut_frame);
	else
		expect_opaque_run(run.seen, run.renders, c.pictures, c.cut_frame);
	expect_uploads(run.renders, c.cpu_converted,
		       picture_bytes(c.upload_format, c.width, c.height));
	// These clips are at 30 fps on a 60 fps output: a picture stands in
	// two frames, and is converted (if at all) in the first alone.
	size_t repeated = expect_each_picture_converted_once(run.renders, c.converted);
	EXPECT_GT(repeated, 0u) << "no picture was drawn in a second frame";
	EXPECT_EQ(host->count_logs("no hardware decoder found for codec with id") > 0, c.hw_decode)
	    << "the fallback's warning";
}

INSTANTIATE_TEST_SUITE_P(cases, upload_path_cases, testing::ValuesIn(path_cases),
			 [](const testing::TestParamInfo<path_case> &info) {
				 return std::string(info.param.name);
			 });

// Around damaged data a frame-threaded decoder puts out fewer pictures than
// a plain one (this clip: 30 of 32); the probe counts such a clip as a
// plain decoder does, and its playback decodes without frame threads, so
// every picture counted is drawn.
TEST_F(upload_paths, a_damaged_clip_draws_every_picture_it_was_counted_with)
{
	std::string clip = fixtures::clip("truncated_faststart.mp4");
	const int counted = fixtures::ffprobe_count_frames(clip);
	obs_source_t *t = make_transition(clip, 1);
	ASSERT_NE(t, nullptr);
	ASSERT_EQ(setting_int(t, "numberOfFrames"), counted);
	upload_log log(t);
	ASSERT_TRUE(wait_until_ready(t));
	begin_manual_switch(t);
	host->set_manual_time(t, 0.0f);
	ASSERT_TRUE(log.wait_for_picture(1));
	// The run ends with the clip layer empty after its last picture.
	long long last = 0;
	auto deadline = std::chrono::steady_clock::now() + 10s;
	for (bool ended = false; !ended && std::chrono::steady_clock::now() < deadline;) {
		host->wait_frames(1, 100ms);
		host->take_frames();
		for (const render_entry &e : log.take()) {
			last = std::max(last, e.picture);
			ended |= last > 0 && e.picture == 0;
		}
	}
	EXPECT_EQ(last, counted) << "the last picture drawn";
}

} // namespace
