#pragma once

// The host's log sink: every line that libobs (blog) and FFmpeg (av_log)
// print while a host runs, kept in order and optionally echoed to stderr.

#include <util/base.h>

#include <cstddef>
#include <string>
#include <vector>

namespace quorvel_host {

struct log_line {
	int level = 0; // LOG_ERROR, LOG_WARNING, LOG_INFO, LOG_DEBUG; engine lines are mapped too
	std::string text;
};

// libobs and FFmpeg take one process-wide handler each, and FFmpeg's has no
// user pointer, so one sink at a time is active. One mutex (in host-log.cpp)
// guards the active sink and its lines, so a line from a late thread cannot
// race a stop; every call may be made from any thread.
class host_log {
      public:
	// Puts this sink in place of libobs's and FFmpeg's handlers.
	void start(bool echo);
	// Puts back libobs's previous handler and FFmpeg's default one (FFmpeg
	// cannot tell which one was set); the lines stay.
	void stop();

	std::vector<log_line> lines() const;
	void clear();
	// Number of lines whose text contains needle.
	size_t count(const std::string &needle) const;

	// Keeps one line (the sink's mutex taken here); dropped when no sink is active.
	static void add(int level, std::string text);

      private:
	log_handler_t previous_handler = nullptr;
	void *previous_param = nullptr;
	std::vector<log_line> lines_; // the sink's mutex
	bool echo = false;            // the sink's mutex
};

} // namespace quorvel_host
