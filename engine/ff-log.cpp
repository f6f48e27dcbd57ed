#include "ff-log.h"

#include <cstdarg>
#include <cstdio>

extern "C" {
#include <libavutil/error.h>
}

ff_error_text::ff_error_text(int code)
{
	av_strerror(code, text, sizeof(text));
}

void ff_log(int level, const char *format, ...)
{
	// The prefix goes into the format, not a separate call: FFmpeg's
	// default callback would otherwise print it as a line of its own
	// between another thread's messages.
	char prefixed[512];
	snprintf(prefixed, sizeof(prefixed), "[quorvel] %s", format);
	va_list args;
	va_start(args, format);
	av_vlog(nullptr, level, prefixed, args);
	va_end(args);
}

void ff_log_failure(const char *what, const char *input, int code, int level)
{
	ff_log(level, "%s %s (%s)\n", what, input ? input : "(unnamed input)",
	       ff_error_text(code).text);
}
