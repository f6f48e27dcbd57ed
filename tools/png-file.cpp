#include "png-file.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
}

#include <cstdio>
#include <memory>

namespace {

struct codec_deleter {
	void operator()(AVCodecContext *ctx) const { avcodec_free_context(&ctx); }
};
struct frame_deleter {
	void operator()(AVFrame *frame) const { av_frame_free(&frame); }
};
struct packet_deleter {
	void operator()(AVPacket *packet) const { av_packet_free(&packet); }
};
struct file_closer {
	void operator()(FILE *file) const { fclose(file); }
};

std::string av_error_text(int code)
{
	char text[AV_ERROR_MAX_STRING_SIZE] = {};
	av_strerror(code, text, sizeof(text));
	return text;
}

} // namespace

bool write_png(const std::string &path, const bgra_image &image, int compression,
	       std::string *error)
{
	const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_PNG);
	if (!codec) {
		*error = "FFmpeg has no PNG encoder";
		return false;
	}
	std::unique_ptr<AVCodecContext, codec_deleter> ctx(avcodec_alloc_context3(codec));
	std::unique_ptr<AVFrame, frame_deleter> frame(av_frame_alloc());
	std::unique_ptr<AVPacket, packet_deleter> packet(av_packet_alloc());
	if (!ctx || !frame || !packet) {
		*error = "out of memory";
		return false;
	}
	ctx->width = image.width;
	ctx->height = image.height;
	ctx->pix_fmt = AV_PIX_FMT_RGB24;
	ctx->time_base = {1, 1};
	ctx->compression_level = compression;
	int ret = avcodec_open2(ctx.get(), codec, nullptr);
	if (ret < 0) {
		*error = "cannot open the PNG encoder: " + av_error_text(ret);
		return false;
	}

	frame->format = AV_PIX_FMT_RGB24;
	frame->width = image.width;
	frame->height = image.height;
	ret = av_frame_get_buffer(frame.get(), 0);
	if (ret < 0) {
		*error = "out of memory";
		return false;
	}
	for (int y = 0; y < image.height; y++) {
		const uint8_t *src = image.row(y);
		uint8_t *dst = frame->data[0] + size_t(frame->linesize[0]) * size_t(y);
		for (int x = 0; x < image.width; x++, src += 4, dst += 3) {
			dst[0] = src[2];
			dst[1] = src[1];
			dst[2] = src[0];
		}
	}

	// The PNG encoder gives its packet for the frame at once.
	ret = avcodec_send_frame(ctx.get(), frame.get());
	if (ret >= 0)
		ret = avcodec_receive_packet(ctx.get(), packet.get());
	if (ret < 0) {
		*error = "cannot encode PNG: " + av_error_text(ret);
		return false;
	}

	std::unique_ptr<FILE, file_closer> file(fopen(path.c_str(), "wb"));
	if (!file ||
	    fwrite(packet->data, 1, size_t(packet->size), file.get()) != size_t(packet->size)) {
		*error = "cannot write " + path;
		return false;
	}
	if (fclose(file.release()) != 0) {
		*error = "cannot write " + path;
		return false;
	}
	return true;
}
