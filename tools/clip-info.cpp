/*
 * Opens a clip with FFmpeg, probes its streams and copies out what the chosen video stream states.
 * A failure in either step returns early with the error text and opened still false.
 */
#include "clip-info.h"
#include "av-error-text.h"
#include "ff-owners.h"
#include "ff-stream-setup.h"

extern "C" {
#include <libavutil/error.h>
}

clip_info read_clip_info(const std::string &path)
{
	clip_info info;
	AVFormatContext *raw = nullptr;
	int ret = avformat_open_input(&raw, path.c_str(), nullptr, nullptr);
	if (ret < 0) {
		info.error = av_error_text(ret);
		return info;
	}
	// From here the owner closes the input on every return.
	ff_input_ptr format(raw);
	ret = avformat_find_stream_info(format.get(), nullptr);
	if (ret < 0) {
		info.error = av_error_text(ret);
		return info;
	}
	info.opened = true;
	// The stream the module counts and plays.
	int index = ff_find_video_stream(format.get());
	if (index >= 0) {
		const AVStream *stream = format->streams[index];
		info.has_video = true;
		info.rate_num = stream->avg_frame_rate.num;
		info.rate_den = stream->avg_frame_rate.den;
		info.width = stream->codecpar->width;
		info.height = stream->codecpar->height;
	}
	return info;
}
