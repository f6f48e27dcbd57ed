#pragma once

// Writes BGRA pictures to an MP4 file: H.264 with libx264 when FFmpeg has
// it, else MPEG-4 part 2; yuv420p, one picture per frame at a fixed rate.

#include "ff-owners.h"

#include <string>

class video_writer {
      public:
	video_writer() = default;
	~video_writer();
	video_writer(const video_writer &) = delete;
	video_writer &operator=(const video_writer &) = delete;

	// Creates the file for pictures of width x height. yuv420p needs even
	// sides: an odd side loses its last row or column (the video is the
	// picture cropped to even sides, never scaled or padded).
	bool open(const std::string &path, int width, int height, int fps, std::string *error);
	// Appends one BGRA picture of the size given to open; stride (bytes
	// per row) is at least width * 4.
	bool write(const uint8_t *bgra, int stride, std::string *error);
	// Flushes the encoder and finishes the file.
	bool finish(std::string *error);

	// The encoder in use ("libx264" or "mpeg4"), once open.
	const char *encoder_name() const;
	long long frames_written() const { return next_pts; }
	// The size of the video: the picture's, each side rounded down to even.
	int video_width() const { return out_width; }
	int video_height() const { return out_height; }

      private:
	bool open_stream(std::string *error);
	bool open_picture(std::string *error);
	bool open_file(const std::string &path, std::string *error);
	bool drain(bool flushing, std::string *error);
	void close();

	ff_output_ptr format;
	ff_codec_ptr codec;
	AVStream *stream = nullptr; // owned by format
	ff_frame_ptr frame;
	ff_packet_ptr packet;
	ff_sws_ptr sws;
	int in_width = 0;
	int out_width = 0;
	int out_height = 0;
	long long next_pts = 0;
	bool header_written = false;
	bool finished = false;
};
