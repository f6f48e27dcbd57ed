#include "clip-info.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

clip_info read_clip_info(const std::string &path)
{
	clip_info info;
	AVFormatContext *format = nullptr;
	int ret = avformat_open_input(&format, path.c_str(), nullptr, nullptr);
	if (ret < 0) {
		char text[AV_ERROR_MAX_STRING_SIZE] = {};
		av_strerror(ret, text, sizeof(text));
		info.error = text;
		return info;
	}
	ret = avformat_find_stream_info(format, nullptr);
	if (ret < 0) {
		char text[AV_ERROR_MAX_STRING_SIZE] = {};
		av_strerror(ret, text, sizeof(text));
		info.error = text;
		avformat_close_input(&format);
		return info;
	}
	info.opened = true;
	int index = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
	if (index >= 0) {
		const AVStream *stream = format->streams[index];
		info.has_video = true;
		info.rate_num = stream->avg_frame_rate.num;
		info.rate_den = stream->avg_frame_rate.den;
		info.width = stream->codecpar->width;
		info.height = stream->codecpar->height;
	}
	avformat_close_input(&format);
	return info;
}
