// The generated clips and the readers that end-to-end tests rely on: every index
// clip decodes to pictures whose strip reads back as 0, 1, 2, ... over a transparent
// region, at the clip's size and scaled, and the clips with special stream layouts
// look to FFmpeg as the tests expect.

#include "ff-owners.h"
#include "fixtures.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

namespace {

using format_ptr = ff_input_ptr;

// Holds one decoded or painted picture as packed BGRA. Setting width and height allocates nothing:
// whoever fills the picture must size pixels with bytes() afterwards, because the row stride is
// derived from the width.
struct bgra_picture {
	int width = 0;
	int height = 0;
	std::vector<uint8_t> pixels;

	// Rows 64-byte aligned with slack after the last: swscale writes whole
	// blocks, past tightly packed rows.
	int linesize() const { return (width * 4 + 63) / 64 * 64; }
	// For 300x400 the tight row of 1200 bytes is padded to 1216, so this gives 1216 * 400 + 64 =
	// 486464 bytes.
	size_t bytes() const { return (size_t)linesize() * height + 64; }
	// Steps by linesize(), not width * 4, as the two differ for widths such as 300. There is no
	// bounds check, so x and y must lie inside the picture.
	uint8_t *at(int x, int y) { return pixels.data() + (size_t)y * linesize() + (size_t)x * 4; }
	const uint8_t *data() const { return pixels.data(); }
	int index() const { return fixtures::read_index_strip(data(), linesize(), width, height); }
	int scene() const { return fixtures::classify_scene(data(), linesize(), width, height); }
};

// Returns null on failure. Ownership passes to the smart pointer as soon as the open succeeds, so
// a later failure to read stream information still closes the input.
format_ptr open_clip(const std::string &path)
{
	AVFormatContext *raw = nullptr;
	if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0)
		return nullptr;
	format_ptr format(raw);
	if (avformat_find_stream_info(format.get(), nullptr) < 0)
		return nullptr;
	return format;
}

// Decodes the first video stream of `path` to BGRA, at `width` x `height` or the
// clip's own size when they are 0, handing every picture to `visit`. Returns the
// number of pictures, -1 when the clip cannot be decoded.
int decode_bgra(const std::string &path, const char *decoder_name, int width, int height,
		const std::function<void(int, const bgra_picture &)> &visit)
{
	format_ptr format = open_clip(path);
	if (!format)
		return -1;
	const int stream =
	    av_find_best_stream(format.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
	if (stream < 0)
		return -1;
	// Points into the format context, so `format` has to stay alive while it is used.
	const AVCodecParameters *par = format->streams[stream]->codecpar;
	// libvpx's VP9 decoder, unlike FFmpeg's own, decodes the alpha channel.
	const AVCodec *decoder = decoder_name ? avcodec_find_decoder_by_name(decoder_name)
					      : avcodec_find_decoder(par->codec_id);
	if (!decoder)
		return -1;
	ff_codec_ptr codec(avcodec_alloc_context3(decoder));
	if (!codec || avcodec_parameters_to_context(codec.get(), par) < 0 ||
	    avcodec_open2(codec.get(), decoder, nullptr) < 0)
		return -1;

	ff_packet_ptr packet(av_packet_alloc());
	ff_frame_ptr frame(av_frame_alloc());
	ff_sws_ptr scaler;
	bgra_picture picture;
	int count = 0;

	// Drains the pictures the decoder has ready. A negative code from it, such as "needs more
	// input", just ends the loop; false is returned when no scaler could be made.
	const auto receive = [&]() {
		while (avcodec_receive_frame(codec.get(), frame.get()) >= 0) {
			picture.width = width ? width : frame->width;
			picture.height = height ? height : frame->height;
			// Resizes for this frame and clears what the previous picture left, padding included.
			picture.pixels.assign(picture.bytes(), 0);
			// sws_getCachedContext either hands back the context it was given or frees it and
			// makes another. release() gives up ownership first, since otherwise reset() could
			// free a context that is already gone.
			scaler.reset(sws_getCachedContext(
			    scaler.release(), frame->width, frame->height,
			    (AVPixelFormat)frame->format, picture.width, picture.height,
			    AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr));
			if (!scaler)
				return false;
			// BGRA is a packed format, so the first plane carries everything and the other
			// pointers and strides stay zero.
			uint8_t *dst[4] = {picture.pixels.data()};
			int dst_linesize[4] = {picture.linesize()};
			sws_scale(scaler.get(), frame->data, frame->linesize, 0, frame->height, dst,
				  dst_linesize);
			// The number passed is the position in output order. The same picture object is reused
			// for the next frame, so a visitor that wants to keep it must copy it.
			visit(count++, picture);
			av_frame_unref(frame.get());
		}
		return true;
	};

	while (av_read_frame(format.get(), packet.get()) >= 0) {
		const bool ours = packet->stream_index == stream;
		const int sent = ours ? avcodec_send_packet(codec.get(), packet.get()) : 0;
		// Unreferenced before the result is checked, so the packet's data is released on the
		// failure path too.
		av_packet_unref(packet.get());
		if (sent < 0 || !receive())
			return -1;
	}
	// A null packet tells the decoder that the input has ended. Without it, pictures it still
	// holds back for reordering or threading would be missing from the count.
	if (avcodec_send_packet(codec.get(), nullptr) < 0 || !receive())
		return -1;
	return count;
}

// Alpha-blends `picture` over a solid scene colour, as the transition draws the clip
// over a scene.
bgra_picture over_scene(const bgra_picture &picture, uint32_t scene_argb)
{
	bgra_picture out = picture;
	// Listed as blue, green, red to match the byte order of the pixels, so one index serves both.
	const int scene[3] = {(int)(scene_argb & 0xff), (int)((scene_argb >> 8) & 0xff),
			      (int)((scene_argb >> 16) & 0xff)};
	for (size_t i = 0; i < out.pixels.size(); i += 4) {
		const int alpha = out.pixels[i + 3];
		// Adding 127 rounds to the nearest value. A black pixel with alpha 128 over a scene
		// channel of 224 gives (0 + 224 * 127 + 127) / 255 = 112; alpha 255 keeps the pixel and
		// alpha 0 gives the scene.
		for (int c = 0; c < 3; c++)
			out.pixels[i + c] =
			    (uint8_t)((out.pixels[i + c] * alpha + scene[c] * (255 - alpha) + 127) /
				      255);
		out.pixels[i + 3] = 255;
	}
	return out;
}

bgra_picture solid(int width, int height, int r, int g, int b)
{
	// The pixels start empty because bytes() needs the width and height to be set first.
	bgra_picture picture{width, height, {}};
	picture.pixels.resize(picture.bytes());
	for (size_t i = 0; i < picture.pixels.size(); i += 4) {
		picture.pixels[i] = (uint8_t)b;
		picture.pixels[i + 1] = (uint8_t)g;
		picture.pixels[i + 2] = (uint8_t)r;
		picture.pixels[i + 3] = 255;
	}
	return picture;
}

// The rectangle is half open: column x1 and row y1 stay untouched. Nothing is clipped, so it must
// fit the picture.
void fill_rect(bgra_picture &picture, int x0, int y0, int x1, int y1, int grey)
{
	for (int y = y0; y < y1; y++)
		for (int x = x0; x < x1; x++) {
			uint8_t *p = picture.at(x, y);
			p[0] = p[1] = p[2] = (uint8_t)grey;
			p[3] = 255;
		}
}

// Decodes the whole clip and copies out one picture. If decoding fails before that picture or the
// index is out of range, the result is an empty 0x0 picture.
bgra_picture clip_picture(const char *clip, const char *decoder, int index)
{
	bgra_picture chosen;
	decode_bgra(fixtures::clip(clip), decoder, 0, 0, [&](int i, const bgra_picture &p) {
		if (i == index)
			chosen = p;
	});
	return chosen;
}

constexpr int index_clip_frames = 24;

struct index_clip {
	const char *name;
	// Null picks FFmpeg's default decoder for the stream's codec.
	const char *decoder;
};

// GoogleTest finds this overload through the argument's type and prints the clip name instead of
// the raw bytes of the struct.
void PrintTo(const index_clip &clip, std::ostream *os)
{
	*os << clip.name;
}

class IndexClip : public testing::TestWithParam<index_clip> {};

TEST_P(IndexClip, EveryPictureCarriesItsIndexOverTransparency)
{
	const std::string path = fixtures::clip(GetParam().name);
	EXPECT_EQ(fixtures::ffprobe_count_frames(path), index_clip_frames);

	const int count =
	    decode_bgra(path, GetParam().decoder, 0, 0, [](int i, const bgra_picture &picture) {
		    // An ASSERT here returns from the lambda alone, so the remaining pictures are still
		    // decoded and checked.
		    ASSERT_EQ(picture.width, 320);
		    ASSERT_EQ(picture.height, 180);
		    EXPECT_EQ(picture.index(), i);

		    // One row of slack each side of the strip's edge for the lossy codec.
		    const int strip_end = picture.height / 4;
		    // With a height of 180 the strip ends at row 45: rows 0 to 43 must be opaque, rows 46
		    // and below transparent, and rows 44 and 45 are not judged. Counting the misses gives
		    // one failure per picture rather than one per pixel.
		    int opaque_misses = 0, transparent_misses = 0;
		    for (int y = 0; y < picture.height; y++) {
			    for (int x = 0; x < picture.width; x++) {
				    const int alpha =
					picture.data()[(size_t)y * picture.linesize() +
						       (size_t)x * 4 + 3];
				    if (y < strip_end - 1 && alpha < 250)
					    opaque_misses++;
				    if (y > strip_end && alpha > 5)
					    transparent_misses++;
			    }
		    }
		    EXPECT_EQ(opaque_misses, 0) << "picture " << i;
		    EXPECT_EQ(transparent_misses, 0) << "picture " << i;
	    });
	// Needed besides the checks in the visitor, which would pass unnoticed if decoding failed
	// before the first picture.
	EXPECT_EQ(count, index_clip_frames);
}

INSTANTIATE_TEST_SUITE_P(Clips, IndexClip,
			 testing::Values(index_clip{"index_vp9_alpha.webm", "libvpx-vp9"},
					 index_clip{"index_alpha.mov", nullptr},
					 index_clip{"index_vp9_alpha_audio.webm", "libvpx-vp9"}),
			 [](const testing::TestParamInfo<index_clip> &info) {
				 // GoogleTest accepts letters, digits and underscores in a parameter name, so
				 // "index_alpha.mov" becomes "index_alpha_mov".
				 std::string name = info.param.name;
				 for (char &c : name)
					 if (!isalnum((unsigned char)c))
						 c = '_';
				 return name;
			 });

// The strip is read from output frames of any size, with the clip composited over a
// scene; the scene must read back too.
class ScaledIndexClip : public testing::TestWithParam<std::pair<int, int>> {};

TEST_P(ScaledIndexClip, ReadsBackOverBothScenes)
{
	const auto [width, height] = GetParam();
	// Each picture can add up to two to either counter, one for each scene it is blended over.
	int wrong_index = 0, wrong_scene = 0;
	const int count = decode_bgra(fixtures::clip("index_vp9_alpha.webm"), "libvpx-vp9", width,
				      height, [&](int i, const bgra_picture &picture) {
					      const bgra_picture on_a =
						  over_scene(picture, fixtures::scene_a_argb);
					      const bgra_picture on_b =
						  over_scene(picture, fixtures::scene_b_argb);
					      wrong_index += on_a.index() != i;
					      wrong_index += on_b.index() != i;
					      wrong_scene += on_a.scene() != 'A';
					      wrong_scene += on_b.scene() != 'B';
				      });
	EXPECT_EQ(count, index_clip_frames);
	EXPECT_EQ(wrong_index, 0);
	EXPECT_EQ(wrong_scene, 0);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ScaledIndexClip,
			 testing::Values(std::pair{1280, 720}, std::pair{64, 36}, std::pair{48, 27},
					 std::pair{300, 400}),
			 [](const testing::TestParamInfo<std::pair<int, int>> &info) {
				 return std::to_string(info.param.first) + "x" +
					std::to_string(info.param.second);
			 });

// Changing one block of a real picture changes what the reader returns: markers
// and ambiguous blocks make it refuse, data blocks move the bit they carry.
TEST(IndexStripReader, ReactsToEveryBlock)
{
	// Picture 0 has each data bit clear, so setting a single block shows up as exactly that
	// block's bit.
	const bgra_picture zero = clip_picture("index_alpha.mov", nullptr, 0);
	ASSERT_EQ(zero.index(), 0);

	struct change {
		int block;
		int grey;
		int expected;
	};
	// Blocks 0 and 1 are the markers, and block n from 2 on carries bit n - 2: block 9 gives 1 <<
	// 7 = 128.
	const change changes[] = {
	    {0, 0, -1},                           // left marker black
	    {1, 255, -1},                         // right marker white
	    {0, 128, -1},                         // left marker ambiguous
	    {7, 128, -1},                         // a data block ambiguous
	    {15, 150, -1},                        // the last data block ambiguous
	    {2, 255, 1},                          // bit 0
	    {9, 255, 1 << 7}, {15, 255, 1 << 13}, // the highest bit, beyond what the clips reach
	    {6, 210, 1 << 4},                     // just above the white threshold
	    {6, 50, 0},                           // just below the black threshold
	};
	const int block_width = zero.width / fixtures::strip_blocks;
	for (const change &c : changes) {
		// A fresh copy for each case keeps one change from adding to the next.
		bgra_picture picture = zero;
		fill_rect(picture, c.block * block_width, 0, (c.block + 1) * block_width,
			  picture.height / 4, c.grey);
		EXPECT_EQ(picture.index(), c.expected) << "block " << c.block << " grey " << c.grey;
	}

	bgra_picture all_bits = zero;
	// Starts at block 2 to leave both markers as they were, and turns every data block white.
	fill_rect(all_bits, 2 * block_width, 0, all_bits.width, all_bits.height / 4, 255);
	EXPECT_EQ(all_bits.index(), (1 << fixtures::strip_bits) - 1);
}

TEST(IndexStripReader, RefusesPicturesWithoutAStrip)
{
	const bgra_picture transparent = [] {
		bgra_picture p = solid(320, 180, 0, 0, 0);
		// Clears alpha as well as colour, since solid() makes an opaque picture.
		std::fill(p.pixels.begin(), p.pixels.end(), 0);
		return p;
	}();
	EXPECT_EQ(transparent.index(), -1);
	EXPECT_EQ(solid(320, 180, 255, 255, 255).index(), -1);
	EXPECT_EQ(solid(320, 180, 255, 0, 0).index(), -1);
	// The counterpart to the refusals: a real strip blended over a scene still reads as its index.
	EXPECT_EQ(
	    over_scene(clip_picture("index_alpha.mov", nullptr, 5), fixtures::scene_a_argb).index(),
	    5);
	// Eight pixels cannot hold the strip, whose blocks are numbered up to 15 above, at even one
	// pixel per block.
	const bgra_picture narrow = solid(8, 180, 255, 255, 255);
	EXPECT_EQ(narrow.index(), -1);
	EXPECT_EQ(fixtures::read_index_strip(nullptr, 1280, 320, 180), -1);
}

TEST(SceneClassifier, ColoursWithinTolerance)
{
	struct colour {
		int r, g, b;
		int expected;
	};
	// The cases sit on both sides of the limit: 215 and 40, each 40 away from a pure channel
	// value, are accepted, while 214 and 41 are refused.
	const colour colours[] = {
	    {255, 0, 0, 'A'}, {0, 0, 255, 'B'},   {215, 40, 40, 'A'}, {40, 40, 215, 'B'},
	    {214, 0, 0, 0},   {255, 41, 0, 0},    {0, 255, 0, 0},     {255, 0, 255, 0},
	    {0, 0, 0, 0},     {255, 255, 255, 0}, {128, 0, 128, 0},
	};
	for (const colour &c : colours)
		EXPECT_EQ(solid(64, 36, c.r, c.g, c.b).scene(), c.expected)
		    << c.r << "," << c.g << "," << c.b;

	// Only the region around (0.5, 0.75) counts.
	bgra_picture split = solid(320, 180, 0, 0, 255);
	// The patch spans x 140 to 179 and y 120 to 149, around the point (160, 135), which is (0.5,
	// 0.75) of 320x180.
	for (int y = 120; y < 150; y++)
		for (int x = 140; x < 180; x++) {
			uint8_t *p = split.at(x, y);
			p[0] = 0;
			p[2] = 255;
		}
	EXPECT_EQ(split.scene(), 'A');
	EXPECT_EQ(fixtures::classify_scene(nullptr, 256, 64, 36), 0);
}

TEST(FixtureClips, DefaultStreamAndStartTimeAsFFmpegSeesThem)
{
	struct layout {
		const char *clip;
		AVMediaType default_type;
	};
	const layout layouts[] = {
	    {"audio_master.mkv", AVMEDIA_TYPE_AUDIO},
	    {"video_audio.mp4", AVMEDIA_TYPE_VIDEO},
	    {"multi_stream.mkv", AVMEDIA_TYPE_VIDEO},
	};
	// Checking that both a video and an audio stream exist shows that the default type was a
	// choice between the two.
	for (const layout &l : layouts) {
		format_ptr format = open_clip(fixtures::clip(l.clip));
		ASSERT_TRUE(format) << l.clip;
		const int index = av_find_default_stream_index(format.get());
		ASSERT_GE(index, 0) << l.clip;
		EXPECT_EQ(format->streams[index]->codecpar->codec_type, l.default_type) << l.clip;
		EXPECT_GE(av_find_best_stream(format.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0),
			  0)
		    << l.clip << " has no video stream";
		EXPECT_GE(av_find_best_stream(format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0),
			  0)
		    << l.clip << " has no audio stream";
	}

	format_ptr offset = open_clip(fixtures::clip("start_offset.mp4"));
	ASSERT_TRUE(offset);
	// start_time counts in units of AV_TIME_BASE, so the division gives seconds.
	EXPECT_NEAR((double)offset->start_time / AV_TIME_BASE, 5.0, 0.01);
}

TEST(FixtureHelpers, FfprobeCountsOrFails)
{
	// The spaces and the apostrophe would break the path if it reached a shell command unquoted.
	const std::string odd_name = fixtures::temp_dir() + "/it's a clip.mp4";
	// copy_file without options throws if the target exists, so this name must not be in use yet.
	std::filesystem::copy_file(fixtures::clip("ten_frames.mp4"), odd_name);

	struct count {
		std::string path;
		int expected;
	};
	// A file without video counts as a failure, -1, not as zero frames.
	const count counts[] = {
	    {fixtures::clip("h264_bframes.mp4"), 60},
	    {fixtures::clip("one_frame.mp4"), 1},
	    {odd_name, 10},
	    {fixtures::clip("audio_only.m4a"), -1},
	    {fixtures::clip("zero_bytes.mp4"), -1},
	    {fixtures::clip("text.mp4"), -1},
	    {fixtures::temp_dir() + "/absent.mp4", -1},
	};
	for (const count &c : counts)
		EXPECT_EQ(fixtures::ffprobe_count_frames(c.path), c.expected) << c.path;
}

TEST(FixtureHelpersDeathTest, MissingClipAborts)
{
	// The call runs in a child process, and the text is matched as a regular expression against
	// what the child writes to stderr.
	EXPECT_DEATH(fixtures::clip("no_such_clip.mp4"), "no_such_clip.mp4 is missing");
}

} // namespace
