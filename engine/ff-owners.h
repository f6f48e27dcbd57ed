#pragma once

// Owners for FFmpeg objects: each frees what it holds with FFmpeg's own
// function, exactly once, and nulls nothing else. Used everywhere an FFmpeg
// object is owned (engine, module, tools, tests, benchmarks), so there is
// one way to hold one.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

#include <memory>

struct ff_input_closer {
	// Also frees a context that was allocated but never opened.
	void operator()(AVFormatContext *ctx) const { avformat_close_input(&ctx); }
};
struct ff_output_closer {
	void operator()(AVFormatContext *ctx) const
	{
		if (ctx->oformat && !(ctx->oformat->flags & AVFMT_NOFILE))
			avio_closep(&ctx->pb);
		avformat_free_context(ctx);
	}
};
struct ff_codec_freer {
	void operator()(AVCodecContext *ctx) const { avcodec_free_context(&ctx); }
};
struct ff_frame_freer {
	void operator()(AVFrame *frame) const { av_frame_free(&frame); }
};
struct ff_packet_freer {
	void operator()(AVPacket *packet) const { av_packet_free(&packet); }
};
struct ff_sws_freer {
	void operator()(SwsContext *ctx) const { sws_freeContext(ctx); }
};
struct ff_buffer_unref {
	void operator()(AVBufferRef *buffer) const { av_buffer_unref(&buffer); }
};
struct ff_mem_freer {
	void operator()(void *memory) const { av_free(memory); }
};

// An opened input (avformat_open_input) or a context not yet opened.
using ff_input_ptr = std::unique_ptr<AVFormatContext, ff_input_closer>;
// An output context with its file, if it opened one.
using ff_output_ptr = std::unique_ptr<AVFormatContext, ff_output_closer>;
using ff_codec_ptr = std::unique_ptr<AVCodecContext, ff_codec_freer>;
using ff_frame_ptr = std::unique_ptr<AVFrame, ff_frame_freer>;
using ff_packet_ptr = std::unique_ptr<AVPacket, ff_packet_freer>;
using ff_sws_ptr = std::unique_ptr<SwsContext, ff_sws_freer>;
using ff_buffer_ptr = std::unique_ptr<AVBufferRef, ff_buffer_unref>;
// Memory from av_malloc (aligned as FFmpeg's SIMD code needs).
using ff_bytes_ptr = std::unique_ptr<uint8_t[], ff_mem_freer>;
