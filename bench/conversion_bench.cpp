// The module's per-picture conversion alone: swscale from the decoder's
// pixel format to BGRA at the same size, bilinear, with the colour matrix
// and range set as the module sets them (BT.709 limited for HD pictures).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

extern "C" {
#include <libavutil/common.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace {

struct frame_freer {
	void operator()(AVFrame *frame) const { av_frame_free(&frame); }
};

// A picture whose planes hold a busy pattern, so no plane is uniform.
AVFrame *make_picture(AVPixelFormat format, int width, int height)
{
	AVFrame *frame = av_frame_alloc();
	if (!frame)
		return nullptr;
	frame->format = format;
	frame->width = width;
	frame->height = height;
	if (av_frame_get_buffer(frame, 0) < 0) {
		av_frame_free(&frame);
		return nullptr;
	}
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
	std::unique_ptr<AVFrame, frame_freer> picture(make_picture(format, width, height));
	SwsContext *sws = sws_getContext(width, height, format, width, height, AV_PIX_FMT_BGRA,
					 SWS_BILINEAR, nullptr, nullptr, nullptr);
	if (!picture || !sws) {
		state.SkipWithError("cannot set up the conversion");
		sws_freeContext(sws);
		return;
	}
	sws_setColorspaceDetails(sws, sws_getCoefficients(SWS_CS_ITU709), 0,
				 sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);

	int linesize = width * 4;
	std::vector<uint8_t> bgra((size_t)linesize * height);
	uint8_t *planes[4] = {bgra.data(), nullptr, nullptr, nullptr};
	int linesizes[4] = {linesize, 0, 0, 0};
	for (auto _ : state) {
		sws_scale(sws, picture->data, picture->linesize, 0, height, planes, linesizes);
		benchmark::DoNotOptimize(bgra.data());
		benchmark::ClobberMemory();
	}
	state.SetItemsProcessed(state.iterations());
	sws_freeContext(sws);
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
