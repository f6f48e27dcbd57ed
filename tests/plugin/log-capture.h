#pragma once

// The module's log lines while a test runs without a host: libobs's log
// handler is taken over for as long as a log_capture lives.

#include <util/base.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

class log_capture {
      public:
	log_capture()
	{
		active() = this;
		base_get_log_handler(&previous_handler, &previous_param);
		base_set_log_handler(capture_line, nullptr);
	}
	~log_capture()
	{
		base_set_log_handler(previous_handler, previous_param);
		active() = nullptr;
	}
	log_capture(const log_capture &) = delete;
	log_capture &operator=(const log_capture &) = delete;

	// Lines that contain needle.
	size_t count(const std::string &needle)
	{
		std::lock_guard lock(mutex);
		size_t n = 0;
		for (const std::string &line : lines)
			n += line.find(needle) != std::string::npos;
		return n;
	}

	std::mutex mutex;
	std::vector<std::string> lines; // guarded by mutex

      private:
	static log_capture *&active()
	{
		static log_capture *capture = nullptr;
		return capture;
	}
	static void capture_line(int, const char *format, va_list args, void *)
	{
		char text[4096];
		vsnprintf(text, sizeof(text), format, args);
		log_capture *capture = active();
		if (!capture)
			return;
		std::lock_guard lock(capture->mutex);
		capture->lines.push_back(text);
	}

	log_handler_t previous_handler = nullptr;
	void *previous_param = nullptr;
};
