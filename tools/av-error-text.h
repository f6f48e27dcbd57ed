#pragma once

// FFmpeg's text for an error code, for the preview's messages.

extern "C" {
#include <libavutil/error.h>
}

#include <string>

inline std::string av_error_text(int code)
{
	char text[AV_ERROR_MAX_STRING_SIZE] = {};
	av_strerror(code, text, sizeof(text));
	return text;
}
