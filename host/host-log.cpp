/*
 * Collects log text from libobs and FFmpeg into one list of lines. start() makes a sink the active
 * one and installs two handlers; each formats its text, FFmpeg's also joining pieces into lines,
 * and passes the result to add(). add() appends to whichever sink is active under log_mutex, which
 * also guards reading and clearing. stop() takes the handlers out again and leaves the lines
 * readable.
 */
#include "host-log.h"

extern "C" {
#include <libavutil/log.h>
}

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace quorvel_host {

namespace {

std::mutex log_mutex;
host_log *active_sink = nullptr; // log_mutex

const char *level_name(int level)
{
	switch (level) {
	case LOG_ERROR:
		return "error";
	case LOG_WARNING:
		return "warning";
	case LOG_INFO:
		return "info";
	default:
		return "debug";
	}
}

// Formats into a stack buffer first and repeats into a heap string only when the text is too long:
// 511 characters fit, 512 do not, as the terminator needs a byte.
std::string format_va(const char *format, va_list args)
{
	char small[512];
	va_list copy;
	// vsnprintf uses up the list it is given, so the first pass reads a copy and args stays fresh
	// for the second.
	va_copy(copy, args);
	int n = vsnprintf(small, sizeof(small), format, copy);
	va_end(copy);
	if (n < 0)
		return format;
	if (size_t(n) < sizeof(small))
		return std::string(small, size_t(n));
	std::string text(size_t(n) + 1, '\0');
	vsnprintf(text.data(), text.size(), format, args);
	text.resize(size_t(n));
	return text;
}

void obs_log_handler(int level, const char *format, va_list args, void *)
{
	host_log::add(level, format_va(format, args));
}

int map_av_level(int level)
{
	// FFmpeg's numbers grow as severity falls, so fatal and panic also land on error, and a value
	// between two levels takes the milder one: 20 becomes a warning.
	if (level <= AV_LOG_ERROR)
		return LOG_ERROR;
	if (level <= AV_LOG_WARNING)
		return LOG_WARNING;
	if (level <= AV_LOG_INFO)
		return LOG_INFO;
	return LOG_DEBUG;
}

// FFmpeg may print one line in several calls; the pieces of a line are
// joined per thread and the line is kept when its newline arrives.
struct av_pending_line {
	std::string text;
	int level = 0;
	int print_prefix = 1;
};

// Appends one formatted piece to the pending line; false when FFmpeg
// cannot format it.
bool append_av_piece(av_pending_line &pending, void *context, int level, const char *format,
		     va_list args)
{
	int prefix_before = pending.print_prefix;
	char small[512];
	va_list copy;
	va_copy(copy, args);
	int n = av_log_format_line2(context, level, format, copy, small, sizeof(small),
				    &pending.print_prefix);
	va_end(copy);
	if (n < 0)
		return false;
	if (size_t(n) < sizeof(small)) {
		pending.text.append(small, size_t(n));
		return true;
	}
	// The first call advanced the prefix state; format again from the
	// state it started with.
	std::string big(size_t(n) + 1, '\0');
	av_log_format_line2(context, level, format, args, big.data(), int(big.size()),
			    &prefix_before);
	big.resize(size_t(n));
	pending.text += big;
	return true;
}

void av_log_handler(void *context, int level, const char *format, va_list args)
{
	// Bits above the low byte carry a colour tint: 0x8610 becomes 16, AV_LOG_ERROR. Negative
	// levels are kept as they are.
	int plain = level >= 0 ? (level & 0xff) : level;
	if (plain > std::max(av_log_get_level(), AV_LOG_INFO))
		return;

	thread_local av_pending_line pending;
	// Read before the append fills the text; the first piece sets the whole line's level.
	bool starts_line = pending.text.empty();
	if (!append_av_piece(pending, context, level, format, args))
		return;
	if (starts_line)
		pending.level = plain;
	if (!pending.text.empty() && pending.text.back() == '\n') {
		pending.text.pop_back();
		host_log::add(map_av_level(pending.level), std::move(pending.text));
		// A moved-from string has unspecified content; the next line's start is recognised by
		// empty text.
		pending.text.clear();
	}
}

} // namespace

void host_log::add(int level, std::string text)
{
	std::lock_guard lock(log_mutex);
	if (!active_sink)
		return;
	if (active_sink->echo)
		fprintf(stderr, "[%s] %s\n", level_name(level), text.c_str());
	active_sink->lines_.push_back({level, std::move(text)});
}

void host_log::start(bool echo_lines)
{
	{
		// The sink is active before the handlers go in, so their first line is not dropped.
		std::lock_guard lock(log_mutex);
		echo = echo_lines;
		active_sink = this;
	}
	base_get_log_handler(&previous_handler, &previous_param);
	base_set_log_handler(obs_log_handler, nullptr);
	av_log_set_callback(av_log_handler);
}

void host_log::stop()
{
	// The handlers go first; a thread still inside one then finds either this sink or none in
	// add().
	av_log_set_callback(av_log_default_callback);
	base_set_log_handler(previous_handler, previous_param);
	std::lock_guard lock(log_mutex);
	active_sink = nullptr;
}

std::vector<log_line> host_log::lines() const
{
	std::lock_guard lock(log_mutex);
	return lines_;
}

void host_log::clear()
{
	std::lock_guard lock(log_mutex);
	lines_.clear();
}

size_t host_log::count(const std::string &needle) const
{
	std::lock_guard lock(log_mutex);
	return size_t(std::count_if(lines_.begin(), lines_.end(), [&](const log_line &line) {
		return line.text.find(needle) != std::string::npos;
	}));
}

} // namespace quorvel_host
