#pragma once

// A clip decoded live into a player's queue: the clip's engine demuxer (and
// a separate matte file's), both presenting each picture as soon as it is
// decoded, and the frame callbacks that keep each picture as the decoder's
// planes or convert it to BGRA and queue it. The queue paces the feed: its
// frame callback waits while the queue holds the player's capacity, and
// render draws each picture when it is due.
//
// A standby's feed (first_only) takes the clip's first pictures and the
// sound that goes with them, then goes: handed to the reaper, which joins
// its threads (but for an input that is not a local file, see stays). A
// run's feed decodes the clip from its start, passes over what the player
// holds already and queues from the next picture on; once it has delivered
// the clip's last picture it goes too. A run's replay from the clip store
// prepares the next run's standby at its end (a live run's is prepared at
// the run's start, see clip-runs.h).
//
// A feed touches its player only under the runs mutex and while it is not
// retired; retiring a player retires its feed first, so the player may be
// freed before the feed's threads are joined.

#include "clip-player.h"
#include "ff-demuxer.h"
#include "store-reader.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

struct clip_live {
	quorvel_transition *owner = nullptr;
	std::string path;            // the clip it plays
	size_t capacity = 0;         // its player's, and its matte queue's
	bool cpu_conversion = false; // every picture through the scaler
	// A standby's feed of an input that is not a local file stays after
	// its first pictures, waiting, and goes on as the run's: opening the
	// input again would fetch it anew.
	bool stays = false;

	// Guarded by the owner's runs mutex.
	clip_player *player = nullptr; // valid while not retired
	bool retired = false;          // delivers nothing more
	bool first_only = false;       // a standby's: goes after the first pictures
	bool pictures_done = false;    // a standby's: its first pictures are in
	bool has_sound = false;        // the clip's sound stream got a decoder
	bool sound_done = false;       // a standby's sound that goes with them is in
	uint64_t sound_frames = 0;     // audio frames seen
	uint64_t sound_ns = 0;         // and their length
	size_t held_bytes = 0;         // of the pictures a standby's feed queued

	// What the player held when this feed began: decoded pictures to pass
	// over, the number of the last picture held, and the audio frames its
	// sound has already.
	uint64_t pass_decoded = 0;
	uint64_t pass_pictures = 0;
	uint64_t pass_sound_frames = 0;

	// Used only on the clip's refresh thread.
	picture_converter converter;
	uint64_t decoded = 0;  // pictures the decoder presented
	uint64_t pictures = 0; // pictures taken (the last one's number)
	clip_picture back;     // the picture being taken

	// The separate matte file (none for other layouts).
	std::string matte_path;
	picture_converter matte_converter; // its refresh thread only
	// Guarded by the owner's runs mutex: matte pictures not paired yet,
	// whether the matte has none after them, and the one paired last (held
	// for the clip's later pictures once the matte has ended).
	std::deque<std::shared_ptr<const picture_data>> matte_queue;
	bool matte_ended = false;
	std::shared_ptr<const picture_data> last_matte;

	// How the clip and the matte play, given to their demuxers at open.
	ff_demuxer_options options;
	ff_demuxer_options matte_options;
	// The sound's own audio callback, which the feed's passes frames on to.
	ff_callback_frame sound_frame = nullptr;
	void *sound_opaque = nullptr;
	std::shared_ptr<clip_sound> sound;

	// A preloaded clip replays from the clip store instead (and a matte
	// file from its own entry): its reader stands in for the demuxers and
	// hands its pictures and sound to the same callbacks. Nothing is
	// decoded.
	bool replay = false;

	// Freed last member first: the clip's demuxer joins its threads (no
	// callback runs afterwards), then the matte's (the clip's frame
	// callback may wait for a matte picture); a replay's reader likewise.
	ff_demuxer_ptr matte_demuxer;
	ff_demuxer_ptr demuxer;
	store_reader_ptr reader;
};

// Whether the clip (and a separate matte file) replays from the clip store:
// its entries are filled.
bool clip_replays(const clip_state &clip);
// A feed for the player, not started: a standby's first pictures
// (first_only), or a run's that passes over what the player holds. None
// when the engine cannot make one. Without the runs mutex.
clip_live_ptr open_clip_live(clip_player *player, bool first_only);
// Starts the feed's demuxers; false (logged) when the clip's cannot start:
// it then delivers nothing. A matte that cannot start leaves the clip
// without one.
bool run_clip_live(clip_live *live);
// Detaches the player's feed, retired (none when it has none); with the
// runs mutex. Hand it to let_go_clip_live without the mutex.
clip_live_ptr detach_clip_live(clip_player *player);
// Hands a detached feed to the transition's reaper, which joins its
// threads, and wakes whatever of it waits.
void let_go_clip_live(quorvel_transition *tr, clip_live_ptr live);
