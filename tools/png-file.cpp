/*
 * Turns a BGRA picture into an RGB24 frame, encodes it to one packet in memory and writes that
 * packet to a file. The file is opened after encoding has succeeded, so a failed encode leaves an
 * existing file as it was. Each failing step sets the error text and returns false.
 */
#include "png-file.h"
#include "ff-owners.h"

extern "C" {
#include <libavutil/error.h>
}

#include <cstdio>
#include <memory>

namespace {

struct file_closer {
	// unique_ptr calls this for non-null pointers only, so a failed fopen needs no check here.
	void operator()(FILE *file) const { fclose(file); }
};

std::string av_error_text(int code)
{
	char text[AV_ERROR_MAX_STRING_SIZE] = {};
	av_strerror(code, text, sizeof(text));
	return text;
}

// The frame's rows are aligned with slack, as FFmpeg's SIMD code reads them.
ff_frame_ptr rgb_frame(const bgra_image &image)
{
	// Null on either failed allocation, which encode_png reports as out of memory.
	ff_frame_ptr frame(av_frame_alloc());
	if (!frame)
		return nullptr;
	frame->format = AV_PIX_FMT_RGB24;
	frame->width = image.width;
	frame->height = image.height;
	if (av_frame_get_buffer(frame.get(), 64) < 0)
		return nullptr;
	for (int y = 0; y < image.height; y++) {
		const uint8_t *src = image.row(y);
		uint8_t *dst = frame->data[0] + size_t(frame->linesize[0]) * size_t(y);
		for (int x = 0; x < image.width; x++, src += 4, dst += 3) {
			// Swaps blue and red while dropping the fourth byte: BGRA 28 21 1e ff becomes RGB 1e
			// 21 28.
			dst[0] = src[2];
			dst[1] = src[1];
			dst[2] = src[0];
		}
	}
	return frame;
}

bool encode_png(const bgra_image &image, int compression, AVPacket *packet, std::string *error)
{
	const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_PNG);
	if (!codec) {
		*error = "FFmpeg has no PNG encoder";
		return false;
	}
	ff_codec_ptr ctx(avcodec_alloc_context3(codec));
	ff_frame_ptr frame = rgb_frame(image);
	if (!ctx || !frame) {
		*error = "out of memory";
		return false;
	}
	ctx->width = image.width;
	ctx->height = image.height;
	ctx->pix_fmt = AV_PIX_FMT_RGB24;
	// The encoder wants a time base even for a single picture.
	ctx->time_base = {1, 1};
	ctx->compression_level = compression;
	int ret = avcodec_open2(ctx.get(), codec, nullptr);
	if (ret < 0) {
		*error = "cannot open the PNG encoder: " + av_error_text(ret);
		return false;
	}
	// The PNG encoder gives its packet for the frame at once.
	ret = avcodec_send_frame(ctx.get(), frame.get());
	if (ret >= 0)
		ret = avcodec_receive_packet(ctx.get(), packet);
	if (ret < 0) {
		*error = "cannot encode PNG: " + av_error_text(ret);
		return false;
	}
	return true;
}

} // namespace

bool write_png(const std::string &path, const bgra_image &image, int compression,
	       std::string *error)
{
	if (image.empty()) {
		*error = "no picture to write to " + path;
		return false;
	}
	ff_packet_ptr packet(av_packet_alloc());
	if (!packet) {
		*error = "out of memory";
		return false;
	}
	if (!encode_png(image, compression, packet.get(), error))
		return false;

	std::unique_ptr<FILE, file_closer> file(fopen(path.c_str(), "wb"));
	if (!file ||
	    fwrite(packet->data, 1, size_t(packet->size), file.get()) != size_t(packet->size)) {
		*error = "cannot write " + path;
		return false;
	}
	// Buffered bytes may reach the disk only on closing, so its result counts too. release() gives
	// the file up first, which keeps the deleter from closing it a second time.
	if (fclose(file.release()) != 0) {
		*error = "cannot write " + path;
		return false;
	}
	return true;
}
