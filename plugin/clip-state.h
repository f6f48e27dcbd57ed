#pragma once

// A clip's settings as they are applied, probed: what render and new
// playbacks use once they are published.

#include "clip-orientation.h"
#include "clip-schedule.h"
#include "clip-store.h"
#include "quorvel-matte-settings.h"
#include "quorvel-sound-settings.h"

extern "C" {
#include <libavutil/rational.h>
}

#include <cstdint>
#include <string>

struct clip_state {
	bool loaded = false;
	std::string path;
	bool hw_decode = false;
	uint64_t cut_frame = 1;
	uint64_t frame_count = 1;
	int64_t duration_ms = 3000;
	AVRational rate = {0, 1};
	// When each picture is due, for a clip of variable rate; none: the
	// pictures are due at rate.
	clip_schedule_ptr schedule;
	clip_orientation orientation;
	sound_settings sound;
	bool whole = false; // no damage met by the probe: frame threads are safe
	// Every picture through the scaler to BGRA, none as its planes (not on
	// the property sheet: for comparing the two paths and for drivers that
	// sample 16-bit textures badly).
	bool cpu_conversion = false;
	// The track matte. A matte file of its own is probed like the clip: how
	// its pictures stand and whether frame threads are safe for it.
	matte_settings matte;
	clip_orientation matte_orientation;
	bool matte_whole = false;
	// Preloading: the clip's entry in the module's clip store and a
	// separate matte file's (none without preload); held for as long as
	// these settings are, so every transition with the file shares it.
	bool preload = false;
	store_ref store;
	store_ref matte_store;
};
