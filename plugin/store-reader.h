#pragma once

// A playback's picture source from the clip store: a thread of its own that
// decompresses a filled entry's pictures in order, from a given one on, and
// hands each to the playback with the picture of the same number from a
// separate matte file's entry (its last once the matte has no more). The
// clip's stored sound goes to the playback ahead of the pictures, about a
// second in hand. Nothing is decoded.
//
// The playback paces the reader: its picture call waits while the
// playback's queue is full and gives false once the playback is retired,
// which ends the reader. Freeing the reader joins its thread, so no call
// comes after it; free it only once the playback has been retired.

#include "clip-store.h"

extern "C" {
#include <libavutil/rational.h>
}

#include <cstdint>
#include <memory>

struct AVFrame;

struct store_reader_sink {
	// Picture number (1-based) and its matte picture (none without a
	// matte); false stops the reader.
	bool (*picture)(void *opaque, const AVFrame *picture, uint64_t number,
			const AVFrame *matte);
	// Each stored audio frame, in order, then none once there is no more
	// (with_sound only); false: no more sound is wanted.
	bool (*sound)(void *opaque, const AVFrame *audio);
	// After the last picture (not when the reader was stopped).
	void (*ended)(void *opaque);
	void *opaque;
};

struct store_reader;
struct store_reader_deleter {
	void operator()(store_reader *reader) const;
};
using store_reader_ptr = std::unique_ptr<store_reader, store_reader_deleter>;

// Reads the filled entry clip from picture first on (those before it are
// passed over; the sound is handed on from the clip's start), pairing matte
// (none: no matte file). rate is the clip's: it times pictures against the
// sound. The pictures up to number shared_until (those a standby holds,
// and the one its reader waits with) are the entries' shared ones
// (clip_store_share_picture). None when the thread cannot start.
store_reader_ptr start_store_reader(store_ref clip, store_ref matte, uint64_t first,
				    uint64_t shared_until, AVRational rate, bool with_sound,
				    const store_reader_sink &sink);
