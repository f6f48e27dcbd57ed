#pragma once

// The clip's sound on its way from a playback's audio decoder to the host's
// mix. Each playback that is to be heard has a clip_sound: the engine hands
// it every audio frame, and it passes them on, timed on the run's timeline
// (the clip's first sample with the run's first output frame), to a private
// audio source of its own. The host buffers, meters and monitors that source
// as any other; the transition's audio render mixes its output over the
// scenes' sound (see quorvel-audio.cpp).
//
// Frames that come before the run begins (a standby cues its first pictures
// and the sound that goes with them) are held and passed on when it begins.
// The sound ends with the run's last picture.

#include "quorvel-sound-settings.h"

#include <obs.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

struct clip_sound;
struct ff_demuxer;
struct AVFrame;

// The transition's view of its sound, read by its audio callbacks.
struct clip_sound_slot {
	std::mutex mutex;
	// guarded by mutex: the sound of the current run, none between runs
	clip_sound *current = nullptr;
	// Audio thread only: how the scenes' sound moves in this switch, and
	// the cut's place in it (0 to 1), taken up by each audio render.
	scene_fade fade = scene_fade::cross_fade;
	float cut = 0.0f;
	// Audio thread only: the host asked for the scenes' weights in this
	// tick's render, and the scene B of the switch whose sound it weighed
	// (compared, never used; none once no switch runs).
	bool weighed = false;
	const obs_source_t *weighed_switch = nullptr;
};

// The private source type that carries clip sounds; registered once at
// module load.
void register_clip_sound_source(void);

// Frees a sound after its playback's threads have ended.
struct clip_sound_deleter {
	void operator()(clip_sound *sound) const;
};
using clip_sound_ptr = std::unique_ptr<clip_sound, clip_sound_deleter>;

// A playback's sound of the clip at path when its settings play the clip's
// sound, none otherwise. run_ms is the run's length. Safe inside the
// graphics context: the host source it plays through is made later, off
// the render thread.
clip_sound_ptr clip_sound_create(clip_sound_slot *slot, const sound_settings &settings,
				 int64_t run_ms, const std::string &path);
// Sets the demuxer's audio callbacks before it opens: every audio frame goes
// to the sound; without one the clip's audio stream gets no decoder at all.
void clip_sound_attach(clip_sound *sound, ff_demuxer *demuxer);
// Hands the sound one audio frame of the clip, in order, as the engine
// would (a playback from the clip store); one thread at a time. Harmless on
// none. False once the sound takes nothing more.
bool clip_sound_feed(clip_sound *sound, const AVFrame *frame);
// The run begins with the output frame of video time start_ns: the sound
// becomes the one mixed. Harmless on none.
void clip_sound_begin(clip_sound_slot *slot, clip_sound *sound, uint64_t start_ns);
// The sound is heard no more (its playback is retired). Harmless on none.
void clip_sound_end(clip_sound *sound);
// The source the sound plays through, none before its first frame; call
// with the slot's mutex while the sound is the slot's current.
obs_source_t *clip_sound_output(const clip_sound *sound);
// Whether the sound goes to the output mix, not only to the monitor.
bool clip_sound_in_output(const clip_sound *sound);
