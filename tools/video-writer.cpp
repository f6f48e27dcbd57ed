/*
 * Turns BGRA pictures and optional stereo float samples into an MP4 file through FFmpeg. open()
 * builds the muxer, the encoders, the streams and the conversion buffers, then writes the header,
 * without which write() and write_sound() refuse input. Pictures pass through swscale into one
 * reused frame, while samples collect in another until it is full. Both encoders hand their
 * packets to drain(), which shares one packet object and writes them interleaved into the same
 * muxer. finish() flushes both encoders before the trailer. One object can serve several
 * recordings, as open() first tears down the previous one.
 */
#include "video-writer.h"
#include "av-error-text.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
#include <libavutil/version.h>
}

#include <algorithm>

video_writer::~video_writer()
{
	close();
}

// Releases everything and puts the sound counters back to zero, so it suits both destruction and
// reopening. A file whose header was written but which never got through finish() receives its
// trailer here, without the pictures and samples still held in the encoders.
void video_writer::close()
{
	if (format && header_written && !finished)
		av_write_trailer(format.get());
	// Both streams are owned by the format context, so these pointers would dangle after the reset
	// below.
	stream = nullptr;
	sound_stream = nullptr;
	format.reset();
	codec.reset();
	sound_codec.reset();
	sound_frame.reset();
	sound_filled = 0;
	sound_pts = 0;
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
	// Tried in order of preference. An entry is null when this FFmpeg lacks that encoder, and one
	// that exists but fails to open also passes the turn to the next.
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
		// One tick per picture, so timestamps are plain picture numbers: at 30 fps, pts 45 is
		// shown at 1.5 seconds.
		ctx->time_base = {1, fps};
		ctx->framerate = {fps, 1};
		// A key frame at least once a second, which bounds how far a player must decode after a
		// seek.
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
			// The bit rate grows with picture size and rate: 1280 x 720 at 30 fps gives 4,608,000
			// bits per second. Widening the first factor keeps the product from overflowing an
			// int.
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

bool video_writer::open(const std::string &path, int width, int height, int fps, std::string *error,
			int sound_rate)
{
	close();
	// Cleared only after close(), which reads the old value to decide whether a trailer is still
	// due.
	finished = false;
	next_pts = 0;
	// The uncropped width is kept because write() checks the stride against the caller's full
	// rows.
	in_width = width;
	// Clearing the lowest bit rounds down to even: 641 becomes 640, and 1 becomes 0, which is
	// rejected below.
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
	// MP4 keeps codec parameters in the file header instead of in the packets; the encoders must
	// know this before they are opened.
	bool global_header = format->oformat->flags & AVFMT_GLOBALHEADER;
	codec = open_encoder(out_width, out_height, fps, global_header, error);
	// The order matters: open_stream() also allocates the packet that drain() uses for sound, and
	// both streams must exist before open_file() writes the header. The first failure stops the
	// chain and leaves header_written false.
	return codec && open_stream(error) && open_picture(error) &&
	       (sound_rate <= 0 || open_sound(sound_rate, global_header, error)) &&
	       open_file(path, error);
}

// Newer FFmpeg describes channels with a layout structure, older versions with a count and a mask;
// the version test picks the fields that exist.
static void set_stereo(AVCodecContext *ctx)
{
#if LIBAVUTIL_VERSION_INT >= AV_VERSION_INT(57, 24, 100)
	av_channel_layout_default(&ctx->ch_layout, 2);
#else
	ctx->channels = 2;
	ctx->channel_layout = AV_CH_LAYOUT_STEREO;
#endif
}

// FFmpeg's own AAC encoder, which every FFmpeg build has.
bool video_writer::open_sound(int rate, bool global_header, std::string *error)
{
	const AVCodec *aac = avcodec_find_encoder(AV_CODEC_ID_AAC);
	if (!aac) {
		*error = "FFmpeg has no AAC encoder";
		return false;
	}
	sound_codec.reset(avcodec_alloc_context3(aac));
	sound_frame.reset(av_frame_alloc());
	if (!sound_codec || !sound_frame) {
		*error = "out of memory";
		return false;
	}
	sound_codec->sample_fmt = AV_SAMPLE_FMT_FLTP;
	sound_codec->sample_rate = rate;
	sound_codec->time_base = {1, rate};
	sound_codec->bit_rate = 192000;
	set_stereo(sound_codec.get());
	if (global_header)
		sound_codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
	int ret = avcodec_open2(sound_codec.get(), aac, nullptr);
	if (ret < 0) {
		*error = "cannot open the AAC encoder: " + av_error_text(ret);
		return false;
	}
	sound_stream = avformat_new_stream(format.get(), nullptr);
	if (!sound_stream) {
		*error = "out of memory";
		return false;
	}
	sound_stream->time_base = sound_codec->time_base;
	ret = avcodec_parameters_from_context(sound_stream->codecpar, sound_codec.get());
	if (ret < 0) {
		*error = "cannot set up the sound stream: " + av_error_text(ret);
		return false;
	}
	sound_frame->format = AV_SAMPLE_FMT_FLTP;
	sound_frame->sample_rate = rate;
	// The encoder sets frame_size when it is opened, so the buffer can only be sized after that.
	sound_frame->nb_samples = sound_codec->frame_size;
#if LIBAVUTIL_VERSION_INT >= AV_VERSION_INT(57, 24, 100)
	av_channel_layout_copy(&sound_frame->ch_layout, &sound_codec->ch_layout);
#else
	sound_frame->channels = 2;
	sound_frame->channel_layout = AV_CH_LAYOUT_STEREO;
#endif
	if (av_frame_get_buffer(sound_frame.get(), 0) < 0) {
		*error = "out of memory";
		return false;
	}
	return true;
}

bool video_writer::open_stream(std::string *error)
{
	stream = avformat_new_stream(format.get(), nullptr);
	packet.reset(av_packet_alloc());
	if (!stream || !packet) {
		*error = "out of memory";
		return false;
	}
	// Only a request: the muxer may choose another time base when the header is written, which is
	// why drain() rescales.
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

// Moves the packets that are ready from one encoder to its stream. EAGAIN means the encoder wants
// more input and is a normal end; EOF is normal only once flushing has begun.
bool video_writer::drain(AVCodecContext *encoder, AVStream *to, bool flushing, std::string *error)
{
	for (;;) {
		int ret = avcodec_receive_packet(encoder, packet.get());
		if (ret == AVERROR(EAGAIN) || (flushing && ret == AVERROR_EOF))
			return true;
		if (ret < 0) {
			*error = "video encoding failed: " + av_error_text(ret);
			return false;
		}
		// For example, pts 3 in units of 1/30 becomes 1536 if the stream counts in 1/15360.
		av_packet_rescale_ts(packet.get(), encoder->time_base, to->time_base);
		packet->stream_index = to->index;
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
	// Only the even width and height are read. With a 641-pixel picture the stride still steps
	// over the full row, so the last column is skipped.
	sws_scale(sws.get(), src, src_stride, 0, frame->height, frame->data, frame->linesize);
	frame->pts = next_pts++;
	ret = avcodec_send_frame(codec.get(), frame.get());
	if (ret < 0) {
		*error = "video encoding failed: " + av_error_text(ret);
		return false;
	}
	return drain(codec.get(), stream, false, error);
}

// Hands the filled samples to the encoder (the last frame may be short).
bool video_writer::send_sound(std::string *error)
{
	sound_frame->nb_samples = sound_filled;
	sound_frame->pts = sound_pts;
	sound_pts += sound_filled;
	sound_filled = 0;
	int ret = avcodec_send_frame(sound_codec.get(), sound_frame.get());
	// Restored after a short frame, since av_frame_make_writable() sizes a replacement buffer by
	// nb_samples.
	sound_frame->nb_samples = sound_codec->frame_size;
	if (ret < 0) {
		*error = "sound encoding failed: " + av_error_text(ret);
		return false;
	}
	return drain(sound_codec.get(), sound_stream, false, error);
}

// Cuts input of any length into encoder-sized frames and keeps the rest for the next call. With a
// frame_size of 1024, 1500 samples send one frame and leave 476; the next 548 complete the second.
bool video_writer::write_sound(const float *left, const float *right, size_t count,
			       std::string *error)
{
	if (!header_written || finished || !sound_codec) {
		*error = "the video has no sound track open";
		return false;
	}
	const float *in[2] = {left, right};
	while (count > 0) {
		// The encoder may still hold the previous frame's buffer.
		if (sound_filled == 0 && av_frame_make_writable(sound_frame.get()) < 0) {
			*error = "out of memory";
			return false;
		}
		size_t room = size_t(sound_codec->frame_size - sound_filled);
		size_t take = count < room ? count : room;
		// The sample format is planar, so each channel has its own plane, filled from the same
		// offset.
		for (int ch = 0; ch < 2; ch++) {
			float *out =
			    reinterpret_cast<float *>(sound_frame->data[ch]) + sound_filled;
			std::copy(in[ch], in[ch] + take, out);
			in[ch] += take;
		}
		sound_filled += int(take);
		count -= take;
		if (sound_filled == sound_codec->frame_size && !send_sound(error))
			return false;
	}
	return true;
}

bool video_writer::finish(std::string *error)
{
	if (!header_written || finished) {
		*error = "the video is not open";
		return false;
	}
	// A null frame tells the encoder that no more input comes, so that it releases the pictures it
	// held back.
	int ret = avcodec_send_frame(codec.get(), nullptr);
	if (ret < 0 || !drain(codec.get(), stream, true, error)) {
		if (ret < 0)
			*error = "video encoding failed: " + av_error_text(ret);
		return false;
	}
	if (sound_codec) {
		// The remainder must go in before the null frame, as the encoder accepts nothing after it.
		if (sound_filled > 0 && !send_sound(error))
			return false;
		ret = avcodec_send_frame(sound_codec.get(), nullptr);
		if (ret < 0 || !drain(sound_codec.get(), sound_stream, true, error)) {
			if (ret < 0)
				*error = "sound encoding failed: " + av_error_text(ret);
			return false;
		}
	}
	// Set before the trailer is attempted, so that close() does not write a second one if this
	// fails.
	finished = true;
	ret = av_write_trailer(format.get());
	if (ret < 0) {
		*error = "cannot finish the video: " + av_error_text(ret);
		return false;
	}
	// Closing here lets an error from the last buffered bytes reach the caller; it also nulls the
	// pointer.
	ret = avio_closep(&format->pb);
	if (ret < 0) {
		*error = "cannot finish the video: " + av_error_text(ret);
		return false;
	}
	return true;
}
