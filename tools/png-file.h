#pragma once

// Writing pictures as PNG with FFmpeg's own PNG encoder.

#include "bgra-image.h"

#include <string>

// Writes the picture (alpha dropped) to path. compression is zlib's level,
// 0 to 9: the frames of a preview are written fast, the sheet small.
// False and error on failure.
bool write_png(const std::string &path, const bgra_image &image, int compression,
	       std::string *error);
