#include "video-writer.h"
#include "av-error-text.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/opt.h>
}

video_writer::~video_writer()
{
	close();
}

void video_writer::close()
{
	if (format && header_written && !finished)
		av_write_trailer(format.get());
	stream = nullptr;
	format.reset();
	codec.reset();
	frame.reset();
	packet.reset();
	sws.reset();
	header_written = false;
}

// libx264 at a speed that keeps up with the capture; FFmpeg's own MPEG-4
// encoder otherwise, which every FFmpeg build has.
static ff_codec_ptr open_encoder(int width, int height, int fps, bool global_header,
				 std::string *error)
{
	const AVCodec *candidates[] = {avcodec_find_encoder_by_name("libx264"),
				       avcodec_find_encoder(AV_CODEC_ID_MPEG4)};
	int last = 0;
	for (const AVCodec *codec : candidates) {
		if (!codec)
			continue;
		ff_codec_ptr ctx(avcodec_alloc_context3(codec));
		if (!ctx)
			break;
		ctx->width = width;
		ctx->height = height;
		ctx->pix_fmt = AV_PIX_FMT_YUV420P;
		ctx->time_base = {1, fps};
		ctx->framerate = {fps, 1};
		ctx->gop_size = fps;
		ctx->thread_count = 4;
		// What swscale's default BGRA to YUV conversion produces.
		ctx->color_range = AVCOL_RANGE_MPEG;
		ctx->colorspace = AVCOL_SPC_SMPTE170M;
		ctx->color_primaries = AVCOL_PRI_BT709;
		ctx->color_trc = AVCOL_TRC_IEC61966_2_1;
		if (global_header)
			ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
		if (codec->id == AV_CODEC_ID_H264) {
			av_opt_set(ctx->priv_data, "preset", "veryfast", 0);
			av_opt_set(ctx->priv_data, "crf", "20", 0);
		} else {
			ctx->bit_rate = int64_t(width) * height * fps / 6;
			ctx->max_b_frames = 0;
		}
		last = avcodec_open2(ctx.get(), codec, nullptr);
		if (last >= 0)
			return ctx;
	}
	*error = last < 0 ? "cannot open a video encoder: " + av_error_text(last)
			  : std::string("FFmpeg has neither libx264 nor an MPEG-4 encoder");
	return nullptr;
}

bool video_writer::open(const std::string &path, int width, int height, int fps, std::string *error)
{
	close();
	finished = false;
	next_pts = 0;
	in_width = width;
	out_width = width & ~1;
	out_height = height & ~1;
	if (out_width < 2 || out_height < 2) {
		*error = "the picture is too small for a video";
		return false;
	}

	AVFormatContext *raw = nullptr;
	int ret = avformat_alloc_output_context2(&raw, nullptr, "mp4", path.c_str());
	format.reset(raw);
	if (ret < 0 || !format) {
		*error = "cannot set up the MP4 muxer: " + av_error_text(ret);
		return false;
	}
	bool global_header = format->oformat->flags & AVFMT_GLOBALHEADER;
	codec = open_encoder(out_width, out_height, fps, global_header, error);
	return codec && open_stream(error) && open_picture(error) && open_file(path, error);
}

bool video_writer::open_stream(std::string *error)
{
	stream = avformat_new_stream(format.get(), nullptr);
	packet.reset(av_packet_alloc());
	if (!stream || !packet) {
		*error = "out of memory";
		return false;
	}
	stream->time_base = codec->time_base;
	stream->avg_frame_rate = codec->framerate;
	int ret = avcodec_parameters_from_context(stream->codecpar, codec.get());
	if (ret < 0) {
		*error = "cannot set up the video stream: " + av_error_text(ret);
		return false;
	}
	return true;
}

// The encoder's picture, which swscale fills: aligned rows with slack, as
// its SIMD output writes whole blocks past a row's end.
bool video_writer::open_picture(std::string *error)
{
	frame.reset(av_frame_alloc());
	if (!frame) {
		*error = "out of memory";
		return false;
	}
	frame->format = AV_PIX_FMT_YUV420P;
	frame->width = out_width;
	frame->height = out_height;
	if (av_frame_get_buffer(frame.get(), 64) < 0) {
		*error = "out of memory";
		return false;
	}
	// Same size in and out: an odd picture is cropped, not scaled.
	sws.reset(sws_getContext(out_width, out_height, AV_PIX_FMT_BGRA, out_width, out_height,
				 AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr, nullptr));
	if (!sws) {
		*error = "cannot set up the BGRA to YUV conversion";
		return false;
	}
	return true;
}

bool video_writer::open_file(const std::string &path, std::string *error)
{
	int ret = avio_open(&format->pb, path.c_str(), AVIO_FLAG_WRITE);
	if (ret < 0) {
		*error = "cannot create " + path + ": " + av_error_text(ret);
		return false;
	}
	ret = avformat_write_header(format.get(), nullptr);
	if (ret < 0) {
		*error = "cannot write the MP4 header: " + av_error_text(ret);
		return false;
	}
	header_written = true;
	return true;
}

const char *video_writer::encoder_name() const
{
	return codec && codec->codec ? codec->codec->name : "";
}

bool video_writer::drain(bool flushing, std::string *error)
{
	for (;;) {
		int ret = avcodec_receive_packet(codec.get(), packet.get());
		if (ret == AVERROR(EAGAIN) || (flushing && ret == AVERROR_EOF))
			return true;
		if (ret < 0) {
			*error = "video encoding failed: " + av_error_text(ret);
			return false;
		}
		av_packet_rescale_ts(packet.get(), codec->time_base, stream->time_base);
		packet->stream_index = stream->index;
		ret = av_interleaved_write_frame(format.get(), packet.get());
		av_packet_unref(packet.get());
		if (ret < 0) {
			*error = "cannot write the video: " + av_error_text(ret);
			return false;
		}
	}
}

bool video_writer::write(const uint8_t *bgra, int stride, std::string *error)
{
	if (!header_written || finished) {
		*error = "the video is not open";
		return false;
	}
	if (!bgra || stride < in_width * 4) {
		*error = "the picture does not match the video";
		return false;
	}
	// The encoder may still hold the previous picture's buffer.
	int ret = av_frame_make_writable(frame.get());
	if (ret < 0) {
		*error = "out of memory";
		return false;
	}
	const uint8_t *src[1] = {bgra};
	const int src_stride[1] = {stride};
	sws_scale(sws.get(), src, src_stride, 0, frame->height, frame->data, frame->linesize);
	frame->pts = next_pts++;
	ret = avcodec_send_frame(codec.get(), frame.get());
	if (ret < 0) {
		*error = "video encoding failed: " + av_error_text(ret);
		return false;
	}
	return drain(false, error);
}

bool video_writer::finish(std::string *error)
{
	if (!header_written || finished) {
		*error = "the video is not open";
		return false;
	}
	int ret = avcodec_send_frame(codec.get(), nullptr);
	if (ret < 0 || !drain(true, error)) {
		if (ret < 0)
			*error = "video encoding failed: " + av_error_text(ret);
		return false;
	}
	finished = true;
	ret = av_write_trailer(format.get());
	if (ret < 0) {
		*error = "cannot finish the video: " + av_error_text(ret);
		return false;
	}
	ret = avio_closep(&format->pb);
	if (ret < 0) {
		*error = "cannot finish the video: " + av_error_text(ret);
		return false;
	}
	return true;
}
