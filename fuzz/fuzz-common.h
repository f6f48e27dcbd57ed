#pragma once

// What both fuzz targets share: the input bytes as a real file, since the
// probe and the engine open clips by path, and FFmpeg's log messages as
// extra coverage.

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <unistd.h>

extern "C" {
#include <libavutil/log.h>
}

namespace fuzz_input {

// One path per process, in a directory of its own: a playlist or reference
// inside an input that names a relative file then finds nothing but the
// input itself, never another file of the machine.
inline std::string dir;
inline std::string path;

inline void remove_files()
{
	unlink(path.c_str());
	rmdir(dir.c_str());
}

// FUZZ_VERBOSE=1 keeps the libraries' logging, for looking at one input.
inline bool verbose()
{
	// Read once: it is asked for every log line.
	static const bool on = [] {
		const char *v = getenv("FUZZ_VERBOSE");
		return v && *v && *v != '0';
	}();
	return on;
}

// FFmpeg is not instrumented, so on its own the fuzzer would see only our
// code's edges and learn nothing from an input that takes a demuxer or
// decoder somewhere new. Every distinct log call site (the message's
// context class, level and format text; trace and debug messages included,
// such as the MOV demuxer's per-atom lines) counts as a feature in
// libFuzzer's extra counters, which it clears before every input.
constexpr size_t feature_count = 1 << 14;
__attribute__((section("__libfuzzer_extra_counters"))) inline uint8_t features[feature_count];

// Code that runs on other threads than the fuzzer's: under ThreadSanitizer
// it carries no coverage counters, whose plain stores would be reported as
// races.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define FUZZ_ANY_THREAD __attribute__((no_sanitize("coverage")))
#endif
#endif
#ifndef FUZZ_ANY_THREAD
#define FUZZ_ANY_THREAD
#endif

// Not coverage-instrumented at all: it runs on every thread that logs, and
// its own edges say nothing about the input.
#define FUZZ_NO_COVERAGE __attribute__((no_sanitize("coverage")))

FUZZ_NO_COVERAGE inline uint32_t hash_text(uint32_t h, const char *text, size_t limit)
{
	for (size_t i = 0; text && text[i] && i < limit; i++)
		h = (h ^ uint8_t(text[i])) * 16777619u;
	return h;
}

// Counts one more occurrence of a feature; libFuzzer buckets the counts
// (1, 2, 3, 4-7, ...), so how often something happens also counts.
FUZZ_NO_COVERAGE inline void count_feature(uint32_t h)
{
	__atomic_fetch_add(&features[h % feature_count], 1, __ATOMIC_RELAXED);
}

FUZZ_NO_COVERAGE inline void log_feature(void *context, int level, const char *format, va_list args)
{
	uint32_t h = 2166136261u ^ uint32_t(level);
	if (context) {
		const AVClass *avc = *static_cast<const AVClass **>(context);
		if (avc)
			h = hash_text(h, avc->class_name, 32);
	}
	count_feature(hash_text(h, format, 96));
	if (verbose())
		av_log_default_callback(context, level, format, args);
}

inline void init(const char *target)
{
	const char *tmp = getenv("TMPDIR");
	std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + target + "-XXXXXX";
	if (!mkdtemp(pattern.data())) {
		perror("mkdtemp");
		abort();
	}
	dir = pattern;
	path = dir + "/input";
	atexit(remove_files);
	// Messages of every level reach the callback, whatever the log level.
	av_log_set_callback(log_feature);
}

// Replaces the file's contents with the input; aborts on failure, since a
// target that silently probes a stale file would find nothing.
inline const char *write(const uint8_t *data, size_t size)
{
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
	if (fd < 0) {
		perror(path.c_str());
		abort();
	}
	while (size > 0) {
		ssize_t n = ::write(fd, data, size);
		if (n <= 0) {
			perror(path.c_str());
			abort();
		}
		data += n;
		size -= size_t(n);
	}
	close(fd);
	return path.c_str();
}

} // namespace fuzz_input
