// The module's per-picture conversion alone, through the module's own
// converter (picture-converter.h): a picture of the decoder's pixel format
// to BGRA at the same size, into a buffer laid out as the module lays it.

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

} // namespace

// The conversion of a 1080p H.264 picture, the case the target is set for.
BENCHMARK_CAPTURE(bm_bgra_conversion, yuv420p_1080p, AV_PIX_FMT_YUV420P, 1920, 1080)
    ->Unit(benchmark::kMillisecond);
// The pixel formats the alpha clips decode to (ProRes 4444: 12-bit 4:4:4).
BENCHMARK_CAPTURE(bm_bgra_conversion, yuva420p_1080p, AV_PIX_FMT_YUVA420P, 1920, 1080)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bm_bgra_conversion, yuva444p12le_720p, AV_PIX_FMT_YUVA444P12LE, 1280, 720)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bm_bgra_conversion, yuva444p12le_1080p, AV_PIX_FMT_YUVA444P12LE, 1920, 1080)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
