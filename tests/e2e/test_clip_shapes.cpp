// Clips of the shapes people export, played through the module in the real
// host: odd sizes whose rows the scaler handles in whole blocks, phone clips
// with a rotation in their display matrix, files with two video streams.

#include "clip-watch.h"
#include "ff-owners.h"

extern "C" {
#include <libavutil/display.h>
}

#include <cstdlib>
#include <fstream>

namespace {

using namespace std::chrono_literals;
using namespace clip_watch;
bool dark(const uint8_t *p)
{
	return p[0] < 60 && p[1] < 60 && p[2] < 60;
}

// An opaque index clip's run: pictures from the first to the last in order,
// every drawn picture opaque to the output's last column (below the strip
// the clip is black), scene B whole once the clip has ended.
void expect_opaque_run(const std::vector<observed> &seen, const std::vector<bool> &edge_opaque,
		       int pictures)
{
	expect_pictures_in_order(seen, pictures, [&](size_t i, const observed &o, bool ended) {
		if (o.index >= 0) {
			EXPECT_TRUE(edge_opaque[i])
			    << "the scene shows through the clip's last column";
		} else if (ended) {
			EXPECT_EQ(o.scene, 'B') << "after the last picture";
		}
	});
}

class clip_shapes : public watching_test {
      protected:
	// Plays the clip once and checks it as an opaque index clip.
	void play_opaque(obs_source_t *t, int pictures)
	{
		std::vector<bool> edge_opaque;
		auto inspect = [&](const quorvel_host::captured_frame &f, const observed &) {
			double x = (f.width - 0.5) / f.width;
			bool opaque = true;
			for (double y : {0.4, 0.6, 0.8, 0.97})
				opaque &= dark(f.pixel(x, y));
			edge_opaque.push_back(opaque);
		};
		std::vector<observed> seen = watch_switch(t, 0.0f, 6000ms, inspect);
		expect_opaque_run(seen, edge_opaque, pictures);
	}
};

class odd_sizes : public clip_shapes, public testing::WithParamInterface<const char *> {};

TEST_P(odd_sizes, play_whole_to_the_last_column)
{
	obs_source_t *t = make_transition(fixtures::clip(GetParam()), 15);
	ASSERT_NE(t, nullptr);
	ASSERT_EQ(setting_int(t, "numberOfFrames"), 30);
	ASSERT_TRUE(wait_until_ready(t));
	play_opaque(t, 30);
}

INSTANTIATE_TEST_SUITE_P(exported_sizes, odd_sizes,
			 testing::Values("index_h264_426x240.mp4", "index_h264_854x480.mp4",
					 "index_h264_1366x768.mp4", "index_h264_1080x1920.mp4"),
			 [](const auto &info) {
				 std::string name = info.param;
				 return name.substr(11, name.size() - 15);
			 });

// Of two video streams, the one the file marks as default is counted and
// played (the first has 30 pictures, the default one 60).
TEST_F(clip_shapes, two_video_streams_count_and_play_the_same_one)
{
	obs_source_t *t = make_transition(fixtures::clip("two_videos.mp4"), 30);
	ASSERT_NE(t, nullptr);
	ASSERT_EQ(setting_int(t, "numberOfFrames"), 60);
	ASSERT_TRUE(wait_until_ready(t));
	play_opaque(t, 60);
}

// A copy of `source` whose video stream carries a display matrix.
bool remux_with_display_matrix(const std::string &source, const std::string &dest,
			       double anticlockwise, bool mirror)
{
	AVFormatContext *raw = nullptr;
	if (avformat_open_input(&raw, source.c_str(), nullptr, nullptr) < 0)
		return false;
	ff_input_ptr in(raw);
	if (avformat_find_stream_info(in.get(), nullptr) < 0)
		return false;
	AVFormatContext *out_raw = nullptr;
	if (avformat_alloc_output_context2(&out_raw, nullptr, nullptr, dest.c_str()) < 0)
		return false;
	ff_output_ptr out(out_raw);
	for (unsigned i = 0; i < in->nb_streams; i++) {
		AVStream *stream = avformat_new_stream(out.get(), nullptr);
		if (!stream ||
		    avcodec_parameters_copy(stream->codecpar, in->streams[i]->codecpar) < 0)
			return false;
		stream->codecpar->codec_tag = 0;
		stream->time_base = in->streams[i]->time_base;
		int32_t matrix[9];
		av_display_rotation_set(matrix, anticlockwise);
		av_display_matrix_flip(matrix, mirror ? 1 : 0, 0);
#if LIBAVCODEC_VERSION_INT >= AV_VERSION_INT(60, 30, 100)
		AVPacketSideData *side = av_packet_side_data_new(
		    &stream->codecpar->coded_side_data, &stream->codecpar->nb_coded_side_data,
		    AV_PKT_DATA_DISPLAYMATRIX, sizeof(matrix), 0);
		uint8_t *data = side ? side->data : nullptr;
#else
		uint8_t *data =
		    av_stream_new_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, sizeof(matrix));
#endif
		if (!data)
			return false;
		memcpy(data, matrix, sizeof(matrix));
	}
	if (avio_open(&out->pb, dest.c_str(), AVIO_FLAG_WRITE) < 0 ||
	    avformat_write_header(out.get(), nullptr) < 0)
		return false;
	ff_packet_ptr packet(av_packet_alloc());
	while (av_read_frame(in.get(), packet.get()) >= 0) {
		AVStream *from = in->streams[packet->stream_index];
		AVStream *to = out->streams[packet->stream_index];
		av_packet_rescale_ts(packet.get(), from->time_base, to->time_base);
		packet->pos = -1;
		if (av_interleaved_write_frame(out.get(), packet.get()) < 0)
			return false;
	}
	return av_write_trailer(out.get()) == 0;
}

// The clip's first picture as the ffmpeg command displays it (turned as
// its display matrix says), at the output's size.
std::vector<uint8_t> ffmpeg_displayed(const std::string &clip, uint32_t width, uint32_t height)
{
	std::string raw = clip + ".bgra";
	std::string command = "ffmpeg -v error -nostdin -y -i " + clip +
			      " -frames:v 1 -vf scale=" + std::to_string(width) + ":" +
			      std::to_string(height) + " -f rawvideo -pix_fmt bgra " + raw;
	if (std::system(command.c_str()) != 0)
		return {};
	std::ifstream in(raw, std::ios::binary);
	return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

struct turn_case {
	const char *label;
	double anticlockwise;
	bool mirror;
};

class turned_clips : public clip_shapes, public testing::WithParamInterface<turn_case> {};

// Each quadrant of the clip (four distinct opaque colours) lands where the
// ffmpeg command shows it.
TEST_P(turned_clips, are_drawn_upright_as_players_draw_them)
{
	turn_case c = GetParam();
	std::string clip = fixtures::temp_dir() + "/turned_" + c.label + ".mp4";
	ASSERT_TRUE(remux_with_display_matrix(fixtures::clip("quadrants.mp4"), clip,
					      c.anticlockwise, c.mirror));
	std::vector<uint8_t> expected = ffmpeg_displayed(clip, options.width, options.height);
	ASSERT_EQ(expected.size(), size_t(options.width) * options.height * 4);

	obs_source_t *t = make_transition(clip, 5);
	ASSERT_NE(t, nullptr);
	ASSERT_TRUE(wait_until_ready(t));
	begin_manual_switch(t);
	quorvel_host::captured_frame shown = frame_at(t, 0.0f);

	for (double x : {0.25, 0.75})
		for (double y : {0.25, 0.75}) {
			SCOPED_TRACE(testing::Message() << "at " << x << ", " << y);
			const uint8_t *ours = shown.pixel(x, y);
			size_t at = (size_t(y * options.height) * options.width +
				     size_t(x * options.width)) *
				    4;
			for (int ch = 0; ch < 3; ch++)
				EXPECT_NEAR(ours[ch], expected[at + ch], 40)
				    << "channel " << ch << " ours " << int(ours[0]) << ","
				    << int(ours[1]) << "," << int(ours[2]) << " ffmpeg "
				    << int(expected[at]) << "," << int(expected[at + 1]) << ","
				    << int(expected[at + 2]);
		}
}

INSTANTIATE_TEST_SUITE_P(
    display_matrices, turned_clips,
    testing::Values(turn_case{"upright", 0, false}, turn_case{"quarter", 90, false},
		    turn_case{"half", 180, false}, turn_case{"three_quarters", 270, false},
		    turn_case{"mirrored", 0, true}, turn_case{"quarter_mirrored", 90, true},
		    turn_case{"three_quarters_mirrored", 270, true}),
    [](const auto &info) { return std::string(info.param.label); });

} // namespace
