// The preview's pictures at sizes whose rows are not a multiple of
// swscale's blocks: every pixel that scaling, PNG writing and video
// writing produce is checked, the last column and row included. swscale's
// SIMD output writes whole blocks past a row's end and can leave a row's
// last pixels unwritten when rows are tightly packed with no slack; the
// sanitizers do not see it, as the writes happen in FFmpeg's assembly.

#include "bgra-image.h"
#include "ff-owners.h"
#include "png-file.h"
#include "video-writer.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/imgutils.h>
}

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct picture_size {
	int width;
	int height;
};

void PrintTo(const picture_size &size, std::ostream *os)
{
	*os << size.width << "x" << size.height;
}

std::string size_text(const picture_size &size)
{
	return std::to_string(size.width) + "x" + std::to_string(size.height);
}

std::string size_name(const ::testing::TestParamInfo<picture_size> &info)
{
	return size_text(info.param);
}

// Sides that are no multiple of 8, 16 or 64 pixels, odd ones among them.
const picture_size sizes[] = {{180, 100},  {426, 240},  {854, 480},
			      {1366, 768}, {1001, 563}, {67, 37}};

// A smooth picture: blue rises from left to right, green from top to
// bottom. A pixel left unwritten (black) or written from the wrong place
// is far from it, and lossy coding keeps it close.
uint8_t ramp(double at, int size)
{
	return uint8_t(std::lround(std::clamp(at, 0.0, double(size - 1)) * 255.0 / (size - 1)));
}

// Rows tightly packed, as the host captures its output frames.
std::vector<uint8_t> ramp_picture(int width, int height)
{
	std::vector<uint8_t> bgra(size_t(width) * size_t(height) * 4);
	for (int y = 0; y < height; y++)
		for (int x = 0; x < width; x++) {
			uint8_t *p = bgra.data() + (size_t(y) * size_t(width) + size_t(x)) * 4;
			p[0] = ramp(x, width);
			p[1] = ramp(y, height);
			p[2] = 128;
			p[3] = 255;
		}
	return bgra;
}

// How many pixels of a width x height BGRA picture differ from want(x, y)
// by more than tolerance in any colour; the first few are described.
template <typename want_fn>
int count_wrong(const uint8_t *bgra, int stride, int width, int height, int tolerance, want_fn want,
		std::string *first)
{
	int wrong = 0;
	for (int y = 0; y < height; y++)
		for (int x = 0; x < width; x++) {
			const uint8_t *p = bgra + size_t(y) * size_t(stride) + size_t(x) * 4;
			uint8_t w[3];
			want(x, y, w);
			bool ok = true;
			for (int c = 0; c < 3; c++)
				ok = ok && std::abs(p[c] - w[c]) <= tolerance;
			if (ok)
				continue;
			if (wrong++ < 4) {
				std::ostringstream text;
				text << " (" << x << "," << y << ") is " << int(p[0]) << ","
				     << int(p[1]) << "," << int(p[2]) << " not " << int(w[0]) << ","
				     << int(w[1]) << "," << int(w[2]) << ";";
				*first += text.str();
			}
		}
	return wrong;
}

fs::path scratch_file(const std::string &name)
{
	return fs::temp_directory_path() /
	       ("quorvel-picture-test-" + std::to_string(getpid()) + "-" + name);
}

std::string read_file(const fs::path &path)
{
	std::ifstream in(path, std::ios::binary);
	std::ostringstream bytes;
	bytes << in.rdbuf();
	return bytes.str();
}

// ---- thumbnails ----

class scaled_picture : public ::testing::TestWithParam<picture_size> {};

// A 1280x720 output frame scaled to each size: every pixel shows the
// frame at its place.
TEST_P(scaled_picture, fills_every_pixel_from_its_place_in_the_frame)
{
	const int sw = 1280;
	const int sh = 720;
	const picture_size size = GetParam();
	std::vector<uint8_t> frame = ramp_picture(sw, sh);
	bgra_image out = scale_bgra(frame.data(), sw, sh, sw * 4, size.width, size.height);
	ASSERT_FALSE(out.empty());
	ASSERT_EQ(out.width, size.width);
	ASSERT_EQ(out.height, size.height);
	// What swscale's SIMD code needs of a destination.
	EXPECT_EQ(out.stride % 64, 0);
	EXPECT_GE(out.stride, size.width * 4);
	EXPECT_EQ(reinterpret_cast<uintptr_t>(out.row(0)) % 64, 0u);

	// The centre of an output pixel, in source pixels.
	auto source_x = [&](int x) { return (x + 0.5) * sw / size.width - 0.5; };
	auto source_y = [&](int y) { return (y + 0.5) * sh / size.height - 0.5; };
	std::string first;
	int wrong = count_wrong(
	    out.row(0), out.stride, out.width, out.height, 4,
	    [&](int x, int y, uint8_t *w) {
		    w[0] = ramp(source_x(x), sw);
		    w[1] = ramp(source_y(y), sh);
		    w[2] = 128;
	    },
	    &first);
	EXPECT_EQ(wrong, 0) << first;
}

INSTANTIATE_TEST_SUITE_P(sizes, scaled_picture, ::testing::ValuesIn(sizes), size_name);

// ---- PNG files ----

// Decodes a PNG file with FFmpeg's decoder; null on failure.
ff_frame_ptr decode_png(const fs::path &path)
{
	std::string bytes = read_file(path);
	const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_PNG);
	ff_codec_ptr ctx(avcodec_alloc_context3(codec));
	ff_packet_ptr packet(av_packet_alloc());
	ff_frame_ptr frame(av_frame_alloc());
	if (bytes.empty() || !ctx || !packet || !frame ||
	    avcodec_open2(ctx.get(), codec, nullptr) < 0 ||
	    av_new_packet(packet.get(), int(bytes.size())) < 0)
		return nullptr;
	memcpy(packet->data, bytes.data(), bytes.size());
	if (avcodec_send_packet(ctx.get(), packet.get()) < 0 ||
	    avcodec_send_packet(ctx.get(), nullptr) < 0 ||
	    avcodec_receive_frame(ctx.get(), frame.get()) < 0)
		return nullptr;
	return frame;
}

class png_picture : public ::testing::TestWithParam<picture_size> {};

// Every pixel comes back exactly (alpha is dropped): no row is shifted,
// no last column lost.
TEST_P(png_picture, keeps_every_pixel)
{
	const picture_size size = GetParam();
	bgra_image image(size.width, size.height);
	ASSERT_FALSE(image.empty());
	auto pattern = [](int x, int y, uint8_t *p) {
		p[0] = uint8_t(x * 3 + y);
		p[1] = uint8_t(y * 5 + x / 7);
		p[2] = uint8_t(x ^ y);
	};
	for (int y = 0; y < size.height; y++)
		for (int x = 0; x < size.width; x++)
			pattern(x, y, image.row(y) + size_t(x) * 4);

	fs::path path = scratch_file("png-" + size_text(size) + ".png");
	std::string error;
	ASSERT_TRUE(write_png(path.string(), image, 1, &error)) << error;
	ff_frame_ptr decoded = decode_png(path);
	fs::remove(path);
	ASSERT_TRUE(decoded);
	ASSERT_EQ(decoded->width, size.width);
	ASSERT_EQ(decoded->height, size.height);
	ASSERT_EQ(decoded->format, AV_PIX_FMT_RGB24);

	int wrong = 0;
	std::string first;
	for (int y = 0; y < size.height; y++)
		for (int x = 0; x < size.width; x++) {
			const uint8_t *rgb =
			    decoded->data[0] + size_t(decoded->linesize[0]) * y + x * 3;
			uint8_t want[3];
			pattern(x, y, want);
			if (rgb[0] == want[2] && rgb[1] == want[1] && rgb[2] == want[0])
				continue;
			if (wrong++ < 4)
				first += " (" + std::to_string(x) + "," + std::to_string(y) + ")";
		}
	EXPECT_EQ(wrong, 0) << "wrong pixels:" << first;
}

INSTANTIATE_TEST_SUITE_P(sizes, png_picture, ::testing::ValuesIn(sizes), size_name);

// ---- the video ----

// The pictures of an MP4 file's video stream, as BGRA in FFmpeg frames
// (aligned rows with slack, which swscale's output needs).
std::vector<ff_frame_ptr> decode_video(const fs::path &path)
{
	std::vector<ff_frame_ptr> pictures;
	AVFormatContext *raw = nullptr;
	if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0)
		return pictures;
	ff_input_ptr input(raw);
	const AVCodec *codec = nullptr;
	int index = avformat_find_stream_info(input.get(), nullptr) < 0
			? -1
			: av_find_best_stream(input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
	if (index < 0)
		return pictures;
	ff_codec_ptr ctx(avcodec_alloc_context3(codec));
	ff_packet_ptr packet(av_packet_alloc());
	ff_frame_ptr frame(av_frame_alloc());
	if (!ctx || !packet || !frame ||
	    avcodec_parameters_to_context(ctx.get(), input->streams[index]->codecpar) < 0 ||
	    avcodec_open2(ctx.get(), codec, nullptr) < 0)
		return pictures;
	ff_sws_ptr sws;
	auto take = [&]() {
		while (avcodec_receive_frame(ctx.get(), frame.get()) >= 0) {
			sws.reset(sws_getContext(
			    frame->width, frame->height, AVPixelFormat(frame->format), frame->width,
			    frame->height, AV_PIX_FMT_BGRA, SWS_POINT, nullptr, nullptr, nullptr));
			ff_frame_ptr bgra(av_frame_alloc());
			bgra->format = AV_PIX_FMT_BGRA;
			bgra->width = frame->width;
			bgra->height = frame->height;
			if (sws && av_frame_get_buffer(bgra.get(), 64) >= 0) {
				sws_scale(sws.get(), frame->data, frame->linesize, 0, frame->height,
					  bgra->data, bgra->linesize);
				pictures.push_back(std::move(bgra));
			}
			av_frame_unref(frame.get());
		}
	};
	while (av_read_frame(input.get(), packet.get()) >= 0) {
		if (packet->stream_index == index &&
		    avcodec_send_packet(ctx.get(), packet.get()) >= 0)
			take();
		av_packet_unref(packet.get());
	}
	avcodec_send_packet(ctx.get(), nullptr);
	take();
	return pictures;
}

class video_picture : public ::testing::TestWithParam<picture_size> {
      protected:
	// The encoder's statistics would bury the test's own output.
	void SetUp() override { av_log_set_level(AV_LOG_ERROR); }
};

// The video is the picture, cropped to even sides for yuv420p: every
// pixel of it shows the picture's pixel at the same place.
TEST_P(video_picture, shows_every_pixel_at_its_place)
{
	const picture_size size = GetParam();
	const int frames = 3;
	std::vector<uint8_t> picture = ramp_picture(size.width, size.height);
	fs::path path = scratch_file("video-" + size_text(size) + ".mp4");
	std::string error;
	{
		video_writer video;
		ASSERT_TRUE(video.open(path.string(), size.width, size.height, 30, &error))
		    << error;
		EXPECT_EQ(video.video_width(), size.width & ~1);
		EXPECT_EQ(video.video_height(), size.height & ~1);
		for (int i = 0; i < frames; i++)
			ASSERT_TRUE(video.write(picture.data(), size.width * 4, &error)) << error;
		ASSERT_TRUE(video.finish(&error)) << error;
		EXPECT_EQ(video.frames_written(), frames);
	}
	std::vector<ff_frame_ptr> decoded = decode_video(path);
	fs::remove(path);
	ASSERT_EQ(decoded.size(), size_t(frames));
	for (const ff_frame_ptr &f : decoded) {
		ASSERT_EQ(f->width, size.width & ~1);
		ASSERT_EQ(f->height, size.height & ~1);
		std::string first;
		// Lossy coding and 4:2:0 chroma of the steep ramp of a small
		// picture; a pixel left unwritten is off by far more.
		int wrong = count_wrong(
		    f->data[0], f->linesize[0], f->width, f->height, 16,
		    [&](int x, int y, uint8_t *w) {
			    w[0] = ramp(x, size.width);
			    w[1] = ramp(y, size.height);
			    w[2] = 128;
		    },
		    &first);
		EXPECT_EQ(wrong, 0) << first;
	}
}

INSTANTIATE_TEST_SUITE_P(sizes, video_picture, ::testing::ValuesIn(sizes), size_name);

} // namespace
