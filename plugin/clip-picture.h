#pragma once

// A decoded picture on its way from a playback to the render thread.

#include "picture-converter.h"
#include "picture-planes.h"

#include <cstdint>
#include <memory>

// A reference to the decoder's planes, or the scaler's BGRA for a format
// that has no plane path.
struct picture_data {
	bool planar = false; // planes holds it, else bgra
	plane_picture planes;
	bgra_picture bgra;
};

// A clip picture of a run, with the picture of a separate matte file paired
// with it (the same number; the matte's last one once the matte has ended;
// none without such a matte). Mattes are shared: the render thread keeps the
// one it drew while the next pictures wait with theirs.
struct clip_picture : picture_data {
	uint64_t number = 0; // 1-based position in its run
	bool stored = false; // replayed from the clip store, not decoded now
	std::shared_ptr<const picture_data> matte;
};
