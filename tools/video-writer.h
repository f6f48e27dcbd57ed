#pragma once

// Writes BGRA pictures to an MP4 file: H.264 with libx264 when FFmpeg has
// it, else MPEG-4 part 2; yuv420p, one picture per frame at a fixed rate.

#include "bgra-image.h"

#include <string>

struct AVFormatContext;
struct AVCodecContext;
struct AVStream;
struct AVFrame;
struct AVPacket;
struct SwsContext;

class video_writer {
      public:
	video_writer() = default;
	~video_writer();
	video_writer(const video_writer &) = delete;
	video_writer &operator=(const video_writer &) = delete;

	// Creates the file for pictures of width x height (odd sides lose
	// their last row or column: yuv420p needs even sides).
	bool open(const std::string &path, int width, int height, int fps, std::string *error);
	// Appends one BGRA picture of the size given to open.
	bool write(const uint8_t *bgra, int stride, std::string *error);
	// Flushes the encoder and finishes the file.
	bool finish(std::string *error);

	// The encoder in use ("libx264" or "mpeg4"), once open.
	const char *encoder_name() const;
	long long frames_written() const { return next_pts; }

      private:
	bool drain(bool flushing, std::string *error);
	void close();

	AVFormatContext *format = nullptr;
	AVCodecContext *codec = nullptr;
	AVStream *stream = nullptr;
	AVFrame *frame = nullptr;
	AVPacket *packet = nullptr;
	SwsContext *sws = nullptr;
	long long next_pts = 0;
	bool header_written = false;
	bool finished = false;
};
