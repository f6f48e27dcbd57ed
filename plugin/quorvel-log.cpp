// The module's log lines (see quorvel-log.h).

#include "quorvel-log.h"

#include <cstdarg>
#include <cstdio>

void quorvel_log(int level, const char *format, ...)
{
	// Formatted into the stack: logging never allocates, so it cannot fail
	// where a failure is being reported. A longer line is cut short.
	char text[4096];
	va_list args;
	va_start(args, format);
	vsnprintf(text, sizeof(text), format, args);
	va_end(args);
	blog(level, "[quorvel-transition] %s", text);
}
