// The module's per-picture conversion alone, through the module's own
// converter (picture-converter.h): a picture of the decoder's pixel format
// to BGRA at the same size, into a buffer laid out as the module lays it.
// Beside each, the conversion the ffmpeg command makes of the same picture
// (`ffmpeg -sws_flags bilinear -pix_fmt bgra`: one swscale context with its
// default colour set-up), in the same process.

#include "picture-converter.h"

#include <benchmark/benchmark.h>

#include <cstdint>

extern "C" {
#include <libavutil/common.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

namespace {

// A picture whose planes hold a busy pattern, so no plane is uniform.
ff_frame_ptr make_picture(AVPixelFormat format, int width, int height)
{
	ff_frame_ptr frame(av_frame_alloc());
	if (!frame)
		return nullptr;
	frame->format = format;
	frame->width = width;
	frame->height = height;
	if (av_frame_get_buffer(frame.get(), 0) < 0)
		return nullptr;
	const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(format);
	bool wide = desc->comp[0].depth > 8;
	for (int plane = 0; plane < 4 && frame->data[plane]; plane++) {
		int rows =
		    plane == 1 || plane == 2 ? AV_CEIL_RSHIFT(height, desc->log2_chroma_h) : height;
		if ((desc->flags & AV_PIX_FMT_FLAG_PAL) && plane == 1)
			rows = 256; // the palette: 256 rows of one 4-byte entry
		for (int y = 0; y < rows; y++) {
			uint8_t *row = frame->data[plane] + (size_t)frame->linesize[plane] * y;
			int samples = frame->linesize[plane] / (wide ? 2 : 1);
			for (int x = 0; x < samples; x++) {
				int value = ((x * 7 + y * 13 + plane * 61) & 0x7f) + 32;
				if (wide)
					((uint16_t *)row)[x] = (uint16_t)(value << 4);
				else
					row[x] = (uint8_t)value;
			}
		}
	}
	return frame;
}

void bm_bgra_conversion(benchmark::State &state, AVPixelFormat format, int width, int height)
{
	ff_frame_ptr picture = make_picture(format, width, height);
	bgra_layout layout = bgra_layout_of(width, height);
	ff_bytes_ptr bgra(layout.linesize ? static_cast<uint8_t *>(av_malloc(layout.size))
					  : nullptr);
	picture_converter conv;
	if (!picture || !bgra) {
		state.SkipWithError("cannot set up the conversion");
		return;
	}
	for (auto _ : state) {
		if (!convert_picture_into(&conv, picture.get(), bgra.get(), layout.linesize)) {
			state.SkipWithError("the conversion failed");
			break;
		}
		benchmark::DoNotOptimize(bgra.get());
		benchmark::ClobberMemory();
	}
	state.SetItemsProcessed(state.iterations());
}

void bm_ffmpeg_bgra(benchmark::State &state, AVPixelFormat format, int width, int height)
{
	ff_frame_ptr picture = make_picture(format, width, height);
	bgra_layout layout = bgra_layout_of(width, height);
	ff_bytes_ptr bgra(layout.linesize ? static_cast<uint8_t *>(av_malloc(layout.size))
					  : nullptr);
	ff_sws_ptr sws(sws_getContext(width, height, format, width, height, AV_PIX_FMT_BGRA,
				      SWS_BILINEAR, nullptr, nullptr, nullptr));
	if (!picture || !bgra || !sws) {
		state.SkipWithError("cannot set up the conversion");
		return;
	}
	uint8_t *planes[4] = {bgra.get(), nullptr, nullptr, nullptr};
	int linesizes[4] = {layout.linesize, 0, 0, 0};
	for (auto _ : state) {
		sws_scale(sws.get(), picture->data, picture->linesize, 0, height, planes,
			  linesizes);
		benchmark::DoNotOptimize(bgra.get());
		benchmark::ClobberMemory();
	}
	state.SetItemsProcessed(state.iterations());
}

} // namespace

// Each case is measured twice: ours, then ffmpeg's.
#define CONVERSION_CASE(name, format, width, height)                                               \
	BENCHMARK_CAPTURE(bm_bgra_conversion, name, format, width, height)                         \
	    ->Unit(benchmark::kMillisecond);                                                       \
	BENCHMARK_CAPTURE(bm_ffmpeg_bgra, name, format, width, height)                             \
	    ->Unit(benchmark::kMillisecond)

// The conversion of a 1080p H.264 picture, the case the target is set for.
CONVERSION_CASE(yuv420p_1080p, AV_PIX_FMT_YUV420P, 1920, 1080);
// The pixel formats the alpha clips decode to (ProRes 4444: 12-bit 4:4:4).
CONVERSION_CASE(yuva420p_1080p, AV_PIX_FMT_YUVA420P, 1920, 1080);
CONVERSION_CASE(yuva444p12le_720p, AV_PIX_FMT_YUVA444P12LE, 1280, 720);
CONVERSION_CASE(yuva444p12le_1080p, AV_PIX_FMT_YUVA444P12LE, 1920, 1080);
// Formats the effect has no conversion for, so every picture of such a clip
// is converted here: planar RGB (Ut Video, FFV1), paletted (GIF, PNG), 4:1:1
// (DV), grey, 4:4:0 and P010 (10-bit hardware decoding).
CONVERSION_CASE(gbrp_1080p, AV_PIX_FMT_GBRP, 1920, 1080);
CONVERSION_CASE(pal8_1080p, AV_PIX_FMT_PAL8, 1920, 1080);
CONVERSION_CASE(yuv411p_1080p, AV_PIX_FMT_YUV411P, 1920, 1080);
CONVERSION_CASE(gray_1080p, AV_PIX_FMT_GRAY8, 1920, 1080);
CONVERSION_CASE(yuv440p_1080p, AV_PIX_FMT_YUV440P, 1920, 1080);
CONVERSION_CASE(p010le_1080p, AV_PIX_FMT_P010LE, 1920, 1080);
CONVERSION_CASE(rgb24_1080p, AV_PIX_FMT_RGB24, 1920, 1080);

BENCHMARK_MAIN();
