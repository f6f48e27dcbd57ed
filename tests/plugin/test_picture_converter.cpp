// The BGRA conversion against the ffmpeg command's own conversion of the same
// pictures, at every small width and the common odd sizes, in the pixel
// formats clips arrive in. Each destination ends at an inaccessible page, so
// a write past the buffer faults even inside FFmpeg's assembly.

#include "picture-converter.h"
#include "fixtures.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

struct size2 {
	int width;
	int height;
};

// Widths 1 to 130 (every remainder of every block size) at an odd height, and
// the sizes clips are commonly exported at.
std::vector<size2> table_sizes()
{
	std::vector<size2> sizes;
	for (int w = 1; w <= 130; w++)
		sizes.push_back({w, 5});
	for (int w : {180, 184, 200, 330, 854, 1001, 1366, 1920})
		sizes.push_back({w, 7});
	sizes.push_back({426, 240});
	sizes.push_back({1080, 1920});
	return sizes;
}

// A destination buffer whose last byte is followed by an inaccessible page.
class guarded_buffer {
      public:
	explicit guarded_buffer(size_t size) : size_(size)
	{
		page_ = size_t(sysconf(_SC_PAGESIZE));
		span_ = (size + page_ - 1) / page_ * page_;
		void *base = mmap(nullptr, span_ + page_, PROT_READ | PROT_WRITE,
				  MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		if (base == MAP_FAILED)
			return;
		base_ = static_cast<uint8_t *>(base);
		mprotect(base_ + span_, page_, PROT_NONE);
	}
	~guarded_buffer()
	{
		if (base_)
			munmap(base_, span_ + page_);
	}
	guarded_buffer(const guarded_buffer &) = delete;
	guarded_buffer &operator=(const guarded_buffer &) = delete;

	uint8_t *data() const { return base_ ? base_ + span_ - size_ : nullptr; }

      private:
	size_t size_;
	size_t page_ = 0;
	size_t span_ = 0;
	uint8_t *base_ = nullptr;
};

// Colour tags of a picture and the ffmpeg scale options that say the same.
struct colour_case {
	AVColorSpace space;
	AVColorRange range;
	const char *ffmpeg_matrix;
	const char *ffmpeg_range;
};

constexpr colour_case bt601_limited = {AVCOL_SPC_SMPTE170M, AVCOL_RANGE_MPEG, "bt601", "tv"};

// A sample as the format stores it: shifted up where its low bits are
// padding (P010), in the format's byte order.
uint16_t stored_sample(const AVPixFmtDescriptor *desc, uint16_t value)
{
	value = uint16_t(value << desc->comp[0].shift);
	if (desc->flags & AV_PIX_FMT_FLAG_BE)
		value = uint16_t((value >> 8) | (value << 8));
	return value;
}

// A picture of the format and size, its planes allocated (null when they
// cannot be).
ff_frame_ptr allocated_picture(AVPixelFormat format, size2 size)
{
	ff_frame_ptr frame(av_frame_alloc());
	frame->format = format;
	frame->width = size.width;
	frame->height = size.height;
	if (av_frame_get_buffer(frame.get(), 0) < 0)
		return nullptr;
	return frame;
}

// A picture of deterministic noise in `format`: every value its format can
// hold, so no conversion path can hide behind a flat picture.
ff_frame_ptr noise_picture(AVPixelFormat format, size2 size, uint32_t seed)
{
	ff_frame_ptr frame = allocated_picture(format, size);
	if (!frame)
		return nullptr;
	const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(format);
	int bits = desc->comp[0].depth;
	std::mt19937 random(seed);
	for (int p = 0; p < 4 && frame->data[p]; p++) {
		int rows = p == 1 || p == 2 ? AV_CEIL_RSHIFT(size.height, desc->log2_chroma_h)
					    : size.height;
		if (format == AV_PIX_FMT_PAL8 && p == 1)
			rows = 1; // the palette: 256 entries of 4 bytes
		for (int y = 0; y < rows; y++) {
			uint8_t *row = frame->data[p] + size_t(y) * frame->linesize[p];
			if (bits > 8) {
				auto *values = reinterpret_cast<uint16_t *>(row);
				for (int x = 0; x < frame->linesize[p] / 2; x++)
					values[x] = stored_sample(
					    desc, uint16_t(random() & ((1u << bits) - 1)));
			} else {
				for (int x = 0; x < frame->linesize[p]; x++)
					row[x] = uint8_t(random());
			}
		}
	}
	return frame;
}

void tag_colours(AVFrame *frame, const colour_case &colours)
{
	frame->colorspace = colours.space;
	frame->color_range = colours.range;
}

// J formats hold full-range samples and decoders tag them so, whatever the
// rest of the batch is tagged (the ffmpeg command since FFmpeg 7.1 takes them
// as full range whatever it is told).
colour_case decoded_colours(AVPixelFormat format, const colour_case &colours)
{
	if (std::string(av_get_pix_fmt_name(format)).rfind("yuvj", 0) != 0)
		return colours;
	return {colours.space, AVCOL_RANGE_JPEG, colours.ffmpeg_matrix, "pc"};
}

bool grey_format(const AVPixFmtDescriptor *desc)
{
	bool alpha = desc->flags & AV_PIX_FMT_FLAG_ALPHA;
	return !(desc->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL)) &&
	       desc->nb_components - (alpha ? 1 : 0) == 1;
}

// The planar little-endian YUV format (with alpha or not) of a depth,
// chroma full height and 1 << log2_chroma_w columns wide; none when FFmpeg
// has no such format.
AVPixelFormat planar_yuv_format(int log2_chroma_w, int depth, bool alpha)
{
	const uint64_t refused = AV_PIX_FMT_FLAG_BE | AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_FLOAT |
				 AV_PIX_FMT_FLAG_HWACCEL;
	for (const AVPixFmtDescriptor *d = av_pix_fmt_desc_next(nullptr); d;
	     d = av_pix_fmt_desc_next(d)) {
		std::string name = d->name;
		if ((d->flags & AV_PIX_FMT_FLAG_PLANAR) && !(d->flags & refused) &&
		    bool(d->flags & AV_PIX_FMT_FLAG_ALPHA) == alpha &&
		    d->nb_components == (alpha ? 4 : 3) && d->log2_chroma_w == log2_chroma_w &&
		    d->log2_chroma_h == 0 && d->comp[0].depth == depth && d->comp[0].shift == 0 &&
		    name.rfind("yuv", 0) == 0 && name.rfind("yuvj", 0) != 0)
			return av_pix_fmt_desc_get_id(d);
	}
	return AV_PIX_FMT_NONE;
}

// A picture of the format whose every sample is 0 (samples are or-ed into
// it).
ff_frame_ptr blank_picture(AVPixelFormat format, size2 size)
{
	ff_frame_ptr frame = allocated_picture(format, size);
	for (int p = 0; frame && p < 4 && frame->data[p]; p++)
		memset(frame->data[p], 0, size_t(frame->linesize[p]) * size_t(size.height));
	return frame;
}

// Row y of component c as codes.
std::vector<uint16_t> read_line(const AVFrame *frame, int c, int y)
{
	const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(AVPixelFormat(frame->format));
	int count =
	    c == 1 || c == 2 ? AV_CEIL_RSHIFT(frame->width, desc->log2_chroma_w) : frame->width;
	std::vector<uint16_t> line(static_cast<size_t>(count));
	av_read_image_line(line.data(), const_cast<const uint8_t **>(frame->data), frame->linesize,
			   desc, 0, y, c, count, 0);
	return line;
}

void write_line(AVFrame *frame, int c, int y, const std::vector<uint16_t> &line)
{
	av_write_image_line(line.data(), frame->data, frame->linesize,
			    av_pix_fmt_desc_get(AVPixelFormat(frame->format)), 0, y, c,
			    int(line.size()));
}

// Grey as YUV 4:4:4 of its depth: its samples and neutral chroma.
ff_frame_ptr grey_as_yuv(const AVFrame *frame)
{
	const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(AVPixelFormat(frame->format));
	bool alpha = desc->flags & AV_PIX_FMT_FLAG_ALPHA;
	int depth = desc->comp[0].depth;
	ff_frame_ptr copy =
	    blank_picture(planar_yuv_format(0, depth, alpha), {frame->width, frame->height});
	if (!copy)
		return nullptr;
	std::vector<uint16_t> neutral(size_t(frame->width), uint16_t(128 << (depth - 8)));
	for (int y = 0; y < frame->height; y++) {
		write_line(copy.get(), 0, y, read_line(frame, 0, y));
		if (alpha)
			write_line(copy.get(), 3, y, read_line(frame, 1, y));
		write_line(copy.get(), 1, y, neutral);
		write_line(copy.get(), 2, y, neutral);
	}
	return copy;
}

// A code of `from` bits as the same colour at `to` bits: shifted up, as
// FFmpeg's scalers widen every sample, whatever its range.
double widened(double code, int from, int to)
{
	return std::ldexp(code, to - from);
}

// Where output row y lies among the chroma rows (in rows from the first
// one's centre): the chroma rows spread evenly over the picture, each
// centred on its share of it, worked as FFmpeg's scalers work it (the step
// in 16.16 fixed point, so that a row half-way between two lies just short
// of half-way); with three rows or fewer they take the nearest, and so is
// this.
double chroma_row_position(int y, int chroma_height, int height)
{
	int64_t step = ((int64_t(chroma_height) << 16) + height / 2) / height;
	double pos = double(step * (2 * y + 1) - 65536) / 131072.0;
	return chroma_height <= 3 ? std::floor(pos + 0.5) : pos;
}

// Chroma subsampled down the picture, interpolated to every row here:
// linearly between the two chroma rows each row lies between, held at the
// first and last (as across the picture, where every release's scaler
// does the same). FFmpeg's scalers disagree down it: through 7.1 a row
// takes the chroma row above or the two averaged, half a row lower;
// 9.0 interpolates as here, except in its 16-bit output with full chroma
// interpolation, which comes out wrong. The result goes to ffmpeg at 16
// bits (where FFmpeg has the format), with the same chroma across.
ff_frame_ptr chroma_rows_interpolated(const AVFrame *frame)
{
	const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(AVPixelFormat(frame->format));
	bool alpha = desc->flags & AV_PIX_FMT_FLAG_ALPHA;
	int depth = desc->comp[0].depth;
	int to = 16;
	AVPixelFormat format = planar_yuv_format(desc->log2_chroma_w, to, alpha);
	if (format == AV_PIX_FMT_NONE) { // 4:1:1 is 8-bit only: rounded, under a code off
		to = depth;
		format = planar_yuv_format(desc->log2_chroma_w, to, alpha);
	}
	ff_frame_ptr copy = blank_picture(format, {frame->width, frame->height});
	if (!copy)
		return nullptr;
	int chroma_height = AV_CEIL_RSHIFT(frame->height, desc->log2_chroma_h);
	auto widen_line = [&](std::vector<uint16_t> line) {
		for (uint16_t &v : line)
			v = uint16_t(std::lrint(widened(v, depth, to)));
		return line;
	};
	for (int y = 0; y < frame->height; y++) {
		write_line(copy.get(), 0, y, widen_line(read_line(frame, 0, y)));
		if (alpha)
			write_line(copy.get(), 3, y, widen_line(read_line(frame, 3, y)));
		double pos = chroma_row_position(y, chroma_height, frame->height);
		int first = std::clamp(int(std::floor(pos)), 0, chroma_height - 1);
		int second = std::clamp(int(std::floor(pos)) + 1, 0, chroma_height - 1);
		double weight = first == second ? 0.0 : pos - std::floor(pos);
		for (int c = 1; c <= 2; c++) {
			std::vector<uint16_t> a = read_line(frame, c, first);
			std::vector<uint16_t> b = read_line(frame, c, second);
			for (size_t x = 0; x < a.size(); x++)
				a[x] = uint16_t(
				    std::lrint(widened(a[x] + (b[x] - a[x]) * weight, depth, to)));
			write_line(copy.get(), c, y, a);
		}
	}
	return copy;
}

// What ffmpeg is given to convert, so that every release converts it
// alike. Since FFmpeg 7.1 the ffmpeg command takes every grey picture as
// full range and leaves out the scale filter's in_range (its swscale still
// honours a limited range), so grey goes in as YUV with neutral chroma,
// which every release converts by its range; chroma subsampled down the
// picture goes in interpolated.
ff_frame_ptr reference_input(const AVFrame *frame)
{
	const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(AVPixelFormat(frame->format));
	if (grey_format(desc))
		return grey_as_yuv(frame);
	if (!(desc->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL)) && desc->log2_chroma_h)
		return chroma_rows_interpolated(frame);
	return ff_frame_ptr(av_frame_clone(frame));
}

std::string write_raw(const AVFrame *frame, const std::string &path)
{
	int size =
	    av_image_get_buffer_size(AVPixelFormat(frame->format), frame->width, frame->height, 1);
	std::vector<uint8_t> bytes(size_t(size > 0 ? size : 0));
	av_image_copy_to_buffer(bytes.data(), size, frame->data, frame->linesize,
				AVPixelFormat(frame->format), frame->width, frame->height, 1);
	std::ofstream(path, std::ios::binary)
	    .write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
	return path;
}

// The reference of YUV pictures is written at 16 bits a channel: ffmpeg's
// 8-bit output with full chroma wraps colours past white to no blue at all
// (a bright yellow-white of Y 252, U 248, V 51 shows blue 0), where its
// 16-bit output holds them at full blue. RGB and paletted pictures it copies
// exactly at 8 bits (at 16 it passes a palette through YUV, 3 codes off).
bool wide_reference(AVPixelFormat format)
{
	return !(av_pix_fmt_desc_get(format)->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL));
}

std::vector<uint8_t> read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The reference as 8-bit BGRA, each channel of a 16-bit one rounded.
std::vector<uint8_t> read_reference(const std::string &path, AVPixelFormat format)
{
	std::vector<uint8_t> wide = read_file(path);
	if (!wide_reference(format))
		return wide;
	std::vector<uint8_t> pixels(wide.size() / 2);
	for (size_t i = 0; i < pixels.size(); i++) {
		unsigned v = wide[2 * i] | (unsigned(wide[2 * i + 1]) << 8);
		pixels[i] = uint8_t((v + 128) / 257);
	}
	return pixels;
}

// One ffmpeg run converts every raw picture of the batch to BGRA, as the
// ffmpeg command converts such a picture for any player.
struct reference_job {
	std::string source;
	std::string result;
	size2 size;
};

bool ffmpeg_convert(const std::vector<reference_job> &jobs, AVPixelFormat format,
		    const colour_case &colours)
{
	// One thread per graph: a run has a graph per picture.
	std::string command = "ffmpeg -v error -nostdin -y -filter_threads 1";
	for (const reference_job &job : jobs)
		command += " -f rawvideo -pix_fmt " + std::string(av_get_pix_fmt_name(format)) +
			   " -s " + std::to_string(job.size.width) + "x" +
			   std::to_string(job.size.height) + " -i " + job.source;
	for (size_t i = 0; i < jobs.size(); i++)
		command += " -map " + std::to_string(i) +
			   " -vf scale=in_color_matrix=" + colours.ffmpeg_matrix +
			   ":in_range=" + colours.ffmpeg_range +
			   ":out_range=pc:flags=bilinear+accurate_rnd+full_chroma_int -threads 1 "
			   "-pix_fmt " +
			   (wide_reference(format) ? "bgra64le" : "bgra") + " -f rawvideo " +
			   jobs[i].result;
	return std::system(command.c_str()) == 0;
}

// Largest difference of any channel of any pixel between our conversion and
// the reference (tightly packed rows).
int largest_difference(const uint8_t *ours, int linesize, const std::vector<uint8_t> &ref,
		       size2 size)
{
	int worst = 0;
	for (int y = 0; y < size.height; y++)
		for (int x = 0; x < size.width * 4; x++) {
			int a = ours[size_t(y) * linesize + x];
			int b = ref[(size_t(y) * size.width) * 4 + x];
			worst = std::max(worst, std::abs(a - b));
		}
	return worst;
}

struct converted {
	bool ok = false;
	int difference = 256;
};

// Converts the picture into a guarded buffer of exactly the layout's size
// and compares it with the reference.
converted convert_and_compare(const AVFrame *frame, const std::vector<uint8_t> &ref)
{
	size2 size = {frame->width, frame->height};
	bgra_layout layout = bgra_layout_of(size.width, size.height);
	EXPECT_GE(layout.linesize, size.width * 4);
	EXPECT_EQ(layout.linesize % 64, 0);
	guarded_buffer buffer(layout.size);
	converted result;
	if (!buffer.data() || ref.size() != size_t(size.width) * size.height * 4)
		return result;
	picture_converter conv;
	result.ok = convert_picture_into(&conv, frame, buffer.data(), layout.linesize);
	if (result.ok)
		result.difference = largest_difference(buffer.data(), layout.linesize, ref, size);
	return result;
}

struct picture_case {
	ff_frame_ptr frame;
	reference_job job;
};

// Compares every picture of a batch in one format and one colour tagging.
void check_batch(AVPixelFormat format, const std::vector<size2> &sizes, const colour_case &colours)
{
	const char *name = av_get_pix_fmt_name(format);
	std::string dir = fixtures::temp_dir() + "/";
	std::vector<picture_case> cases;
	std::vector<reference_job> jobs;
	const colour_case tags = decoded_colours(format, colours);
	AVPixelFormat ref_format = AV_PIX_FMT_NONE;
	for (size_t i = 0; i < sizes.size(); i++) {
		picture_case c;
		c.frame = noise_picture(format, sizes[i], uint32_t(i * 7919 + format));
		ASSERT_TRUE(c.frame) << name;
		tag_colours(c.frame.get(), tags);
		ff_frame_ptr ref_input = reference_input(c.frame.get());
		ASSERT_TRUE(ref_input) << name;
		ref_format = AVPixelFormat(ref_input->format);
		std::string stem = dir + name + "_" + tags.ffmpeg_matrix + tags.ffmpeg_range + "_" +
				   std::to_string(i);
		c.job = {write_raw(ref_input.get(), stem + ".src"), stem + ".bgra", sizes[i]};
		jobs.push_back(c.job);
		cases.push_back(std::move(c));
	}
	ASSERT_TRUE(ffmpeg_convert(jobs, ref_format, tags)) << name;
	for (const picture_case &c : cases) {
		converted result =
		    convert_and_compare(c.frame.get(), read_reference(c.job.result, ref_format));
		EXPECT_TRUE(result.ok)
		    << name << " " << c.job.size.width << "x" << c.job.size.height;
		EXPECT_LE(result.difference, 2)
		    << name << " " << c.job.size.width << "x" << c.job.size.height << " "
		    << tags.ffmpeg_matrix << "/" << tags.ffmpeg_range;
	}
}

class conversion_formats : public ::testing::TestWithParam<AVPixelFormat> {};

TEST_P(conversion_formats, every_pixel_written_nothing_outside_at_every_width)
{
	check_batch(GetParam(), table_sizes(), bt601_limited);
}

INSTANTIATE_TEST_SUITE_P(
    clip_formats, conversion_formats,
    ::testing::Values(AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUVA420P, AV_PIX_FMT_YUV422P,
		      AV_PIX_FMT_YUV444P, AV_PIX_FMT_YUVA444P10LE, AV_PIX_FMT_YUVA444P12LE,
		      AV_PIX_FMT_NV12, AV_PIX_FMT_RGBA, AV_PIX_FMT_BGRA, AV_PIX_FMT_PAL8),
    [](const auto &info) { return std::string(av_get_pix_fmt_name(info.param)); });

// Formats the effect has no conversion for, so that every picture of such a
// clip is converted here: planar RGB (Ut Video, FFV1), 4:1:1 (DV), 4:4:0 and
// 4:1:0, grey (with alpha), bit-shifted and semi-planar (P010, P210, NV21,
// NV24), packed 4:2:2 (8- and 10-bit), 3- and 6-byte RGB, big-endian and
// 16-bit samples.
INSTANTIATE_TEST_SUITE_P(
    converted_formats, conversion_formats,
    ::testing::Values(AV_PIX_FMT_GBRP, AV_PIX_FMT_GBRAP, AV_PIX_FMT_GBRP10LE, AV_PIX_FMT_YUV411P,
		      AV_PIX_FMT_YUVJ411P, AV_PIX_FMT_YUV440P, AV_PIX_FMT_YUV410P, AV_PIX_FMT_GRAY8,
		      AV_PIX_FMT_GRAY10LE, AV_PIX_FMT_YA8, AV_PIX_FMT_P010LE, AV_PIX_FMT_NV21,
		      AV_PIX_FMT_NV24, AV_PIX_FMT_P210LE, AV_PIX_FMT_Y210LE, AV_PIX_FMT_YUYV422,
		      AV_PIX_FMT_UYVY422, AV_PIX_FMT_RGB24, AV_PIX_FMT_BGR24, AV_PIX_FMT_RGB48LE,
		      AV_PIX_FMT_YUV420P10BE, AV_PIX_FMT_YUV422P16LE, AV_PIX_FMT_RGBA64BE,
		      AV_PIX_FMT_YUVA420P9LE),
    [](const auto &info) { return std::string(av_get_pix_fmt_name(info.param)); });

// The picture's own matrix and range decide its colours.
TEST(conversion_colours, follow_the_pictures_matrix_and_range)
{
	const colour_case cases[] = {
	    {AVCOL_SPC_SMPTE170M, AVCOL_RANGE_MPEG, "bt601", "tv"},
	    {AVCOL_SPC_SMPTE170M, AVCOL_RANGE_JPEG, "bt601", "pc"},
	    {AVCOL_SPC_BT709, AVCOL_RANGE_MPEG, "bt709", "tv"},
	    {AVCOL_SPC_BT709, AVCOL_RANGE_JPEG, "bt709", "pc"},
	    {AVCOL_SPC_BT2020_NCL, AVCOL_RANGE_MPEG, "bt2020", "tv"},
	    {AVCOL_SPC_BT2020_NCL, AVCOL_RANGE_JPEG, "bt2020", "pc"},
	};
	const std::vector<size2> sizes = {{64, 16}, {330, 9}};
	for (const colour_case &colours : cases)
		for (AVPixelFormat format :
		     {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV444P, AV_PIX_FMT_YUVA444P10LE})
			check_batch(format, sizes, colours);
}

// A flat picture of one YUV colour.
ff_frame_ptr flat_picture(AVPixelFormat format, size2 size, const uint8_t yuv[3])
{
	ff_frame_ptr frame = allocated_picture(format, size);
	if (!frame)
		return nullptr;
	const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(format);
	for (int p = 0; p < 3; p++) {
		int rows = p ? AV_CEIL_RSHIFT(size.height, desc->log2_chroma_h) : size.height;
		for (int y = 0; y < rows; y++)
			memset(frame->data[p] + size_t(y) * frame->linesize[p], yuv[p],
			       size_t(frame->linesize[p]));
	}
	tag_colours(frame.get(), bt601_limited);
	return frame;
}

// Colours past white or black hold at the channel's end: the limited-range
// BT.601 matrix worked out here, each channel clamped.
TEST(conversion_colours, past_white_and_black_clamp_at_the_ends)
{
	const uint8_t colours[][3] = {{252, 248, 51}, {255, 255, 255}, {0, 0, 0},
				      {16, 255, 0},   {235, 16, 240},  {240, 128, 128}};
	for (AVPixelFormat format : {AV_PIX_FMT_YUV444P, AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV411P}) {
		for (const uint8_t *yuv : colours) {
			ff_frame_ptr frame = flat_picture(format, {64, 8}, yuv);
			ASSERT_TRUE(frame);
			double y = 255.0 / 219.0 * (yuv[0] - 16);
			double u = 255.0 / 224.0 * (yuv[1] - 128);
			double v = 255.0 / 224.0 * (yuv[2] - 128);
			double want[3] = {y + 1.772 * u, y - 0.344136 * u - 0.714136 * v,
					  y + 1.402 * v}; // blue, green, red
			bgra_layout layout = bgra_layout_of(64, 8);
			std::vector<uint8_t> out(layout.size);
			picture_converter conv;
			ASSERT_TRUE(
			    convert_picture_into(&conv, frame.get(), out.data(), layout.linesize));
			const uint8_t *pixel = &out[size_t(layout.linesize) * 4 + 32 * 4];
			for (int c = 0; c < 3; c++)
				EXPECT_NEAR(pixel[c], std::clamp(want[c], 0.0, 255.0), 1.0)
				    << av_get_pix_fmt_name(format) << " Y " << int(yuv[0]) << " U "
				    << int(yuv[1]) << " V " << int(yuv[2]) << " channel "
				    << "bgr"[c];
			EXPECT_EQ(pixel[3], 255);
		}
	}
}

// Rows stored bottom-up (negative line sizes) come out upright: the same
// picture stored the other way round converts to the same rows, turned.
TEST(conversion_buffer, rows_stored_bottom_up_come_out_upright)
{
	for (AVPixelFormat format : {AV_PIX_FMT_GBRP, AV_PIX_FMT_YUV444P, AV_PIX_FMT_YUVA422P,
				     AV_PIX_FMT_RGB24, AV_PIX_FMT_YA8}) {
		SCOPED_TRACE(av_get_pix_fmt_name(format));
		size2 size = {67, 9};
		ff_frame_ptr frame = noise_picture(format, size, 5);
		ASSERT_TRUE(frame);
		ff_frame_ptr turned(av_frame_clone(frame.get()));
		for (int p = 0; p < 4 && turned->data[p]; p++) {
			turned->data[p] += ptrdiff_t(size.height - 1) * turned->linesize[p];
			turned->linesize[p] = -turned->linesize[p];
		}
		bgra_layout layout = bgra_layout_of(size.width, size.height);
		std::vector<uint8_t> upright(layout.size), bottom_up(layout.size);
		picture_converter conv;
		ASSERT_TRUE(
		    convert_picture_into(&conv, frame.get(), upright.data(), layout.linesize));
		ASSERT_TRUE(
		    convert_picture_into(&conv, turned.get(), bottom_up.data(), layout.linesize));
		for (int y = 0; y < size.height; y++)
			EXPECT_EQ(memcmp(&upright[size_t(y) * layout.linesize],
					 &bottom_up[size_t(size.height - 1 - y) * layout.linesize],
					 size_t(size.width) * 4),
				  0)
			    << "row " << y;
	}
}

// UYYVYY411's luma comes in pairs six bytes apart, not as its description
// reads: a picture of it is never read by that description past its last row (the
// picture's bytes end exactly where its rows do, so a sanitizer's build
// catches a read beyond them).
TEST(conversion_buffer, a_format_that_cannot_be_read_is_refused_within_its_bytes)
{
	const int width = 1920, height = 1080;
	int linesize = av_image_get_linesize(AV_PIX_FMT_UYYVYY411, width, 0);
	ASSERT_GT(linesize, 0);
	std::vector<uint8_t> bytes(size_t(linesize) * height, 0x80);
	ff_frame_ptr frame(av_frame_alloc());
	ASSERT_TRUE(frame);
	frame->format = AV_PIX_FMT_UYYVYY411;
	frame->width = width;
	frame->height = height;
	frame->data[0] = bytes.data();
	frame->linesize[0] = linesize;
	bgra_layout layout = bgra_layout_of(width, height);
	std::vector<uint8_t> out(layout.size);
	picture_converter conv;
	// Refused by the module's readers: it is converted only by a scaler
	// that reads the format (newer FFmpeg).
	bool converted = convert_picture_into(&conv, frame.get(), out.data(), layout.linesize);
	if (!sws_isSupportedInput(AV_PIX_FMT_UYYVYY411)) {
		EXPECT_FALSE(converted);
	}
}

// The buffer a converted picture is handed over in has the same layout.
TEST(conversion_buffer, follows_the_layout_and_is_reused)
{
	picture_converter conv;
	bgra_picture out;
	ff_frame_ptr small = noise_picture(AV_PIX_FMT_YUV420P, {426, 240}, 1);
	ASSERT_TRUE(convert_picture(&conv, small.get(), &out));
	bgra_layout layout = bgra_layout_of(426, 240);
	EXPECT_EQ(out.linesize, layout.linesize);
	EXPECT_GE(out.capacity, layout.size);
	EXPECT_EQ(reinterpret_cast<uintptr_t>(out.pixels.get()) % 32, 0u);
	const uint8_t *first = out.pixels.get();
	ASSERT_TRUE(convert_picture(&conv, small.get(), &out));
	EXPECT_EQ(out.pixels.get(), first);

	ff_frame_ptr empty(av_frame_alloc());
	empty->format = AV_PIX_FMT_YUV420P;
	EXPECT_FALSE(convert_picture(&conv, empty.get(), &out));
	EXPECT_FALSE(out.pixels);
	EXPECT_FALSE(conv.sws_ctx);
}

} // namespace
