#pragma once

// Writes BGRA pictures to an MP4 file: H.264 with libx264 when FFmpeg has
// it, else MPEG-4 part 2; yuv420p, one picture per frame at a fixed rate.
// On request it carries stereo sound too (AAC), which starts with the
// first picture.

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
	bool open(const std::string &path, int width, int height, int fps, std::string *error,
		  int sound_rate = 0);
	// Appends one BGRA picture of the size given to open; stride (bytes
	// per row) is at least width * 4.
	bool write(const uint8_t *bgra, int stride, std::string *error);
	// Appends count samples of each channel (a video opened with a sound
	// rate); they follow the ones written before.
	bool write_sound(const float *left, const float *right, size_t count, std::string *error);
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
	bool open_sound(int rate, bool global_header, std::string *error);
	bool send_sound(std::string *error);
	bool drain(AVCodecContext *encoder, AVStream *to, bool flushing, std::string *error);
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

	// The sound, when there is one: the encoder fills whole frames of its
	// size, counted in samples.
	ff_codec_ptr sound_codec;
	AVStream *sound_stream = nullptr; // owned by format
	ff_frame_ptr sound_frame;
	int sound_filled = 0; // samples in sound_frame
	long long sound_pts = 0;
	bool header_written = false;
	bool finished = false;
};
