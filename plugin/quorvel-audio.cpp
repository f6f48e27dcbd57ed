// The audio mix: the scenes' sound moving from scene A to scene B, either
// as a linear cross-fade over the whole switch or faded out until the cut
// and in after it, and the clip's own sound (clip-sound.h) over it.
//
// Audio thread only, but for the settings read from the published clip.

#include "quorvel-audio.h"

extern "C" {
#include <libavutil/rational.h>
}

#include "quorvel-transition.h"

#include <obs.hpp>
#include <util/util_uint64.h>

#include <algorithm>
#include <cstring>

// The host weighs the scenes' sound only while the switch's sound runs; the
// mix functions note that they were asked.
static clip_sound_slot *slot_of(void *data)
{
	if (!data)
		return nullptr;
	clip_sound_slot *slot = &static_cast<quorvel_transition *>(data)->sound;
	slot->weighed = true;
	return slot;
}

float mix_a(void *data, float t)
{
	const clip_sound_slot *slot = slot_of(data);
	if (!slot || slot->fade == scene_fade::cross_fade)
		return 1.0f - t;
	if (t >= slot->cut)
		return 0.0f;
	return 1.0f - t / slot->cut;
}

float mix_b(void *data, float t)
{
	const clip_sound_slot *slot = slot_of(data);
	if (!slot || slot->fade == scene_fade::cross_fade)
		return t;
	if (t < slot->cut)
		return 0.0f;
	return slot->cut < 1.0f ? (t - slot->cut) / (1.0f - slot->cut) : 1.0f;
}

// Where the cut falls in the switch (0 to 1): the start of the cut-frame-th
// picture in the clip's length. Without a clip scene B shows from the start.
static float cut_point(const clip_state &clip)
{
	if (!clip.loaded || clip.duration_ms <= 0 || clip.rate.num <= 0 || clip.rate.den <= 0)
		return 0.0f;
	double at_ms = double(clip.cut_frame - 1) * 1000.0 * clip.rate.den / clip.rate.num;
	// A clip of variable rate cuts when its cut picture is stamped.
	const clip_schedule *schedule = clip.schedule.get();
	if (schedule && clip.cut_frame >= 1 && clip.cut_frame <= schedule->starts.size())
		at_ms = double(schedule->starts[clip.cut_frame - 1]) * 1000.0 *
			av_q2d(schedule->time_base);
	return float(std::clamp(at_ms / double(clip.duration_ms), 0.0, 1.0));
}

// The fade of the settings in force for this audio tick.
static void take_up_fade(quorvel_transition *tr)
{
	std::lock_guard lock(tr->mailbox.mutex);
	tr->sound.fade = tr->mailbox.clip.sound.fade;
	tr->sound.cut = cut_point(tr->mailbox.clip);
}

static size_t frames_between(uint64_t from_ns, uint64_t to_ns, size_t sample_rate)
{
	return size_t(util_mul_div64(to_ns - from_ns, sample_rate, 1000000000ULL));
}

// Moves the mix later by offset frames (its start gets silence), dropping
// what then falls past the tick.
static void delay_mix(struct obs_source_audio_mix *audio, uint32_t mixers, size_t channels,
		      size_t offset)
{
	offset = std::min<size_t>(offset, AUDIO_OUTPUT_FRAMES);
	for (size_t mix = 0; mix < MAX_AUDIO_MIXES; mix++) {
		if (!(mixers & (1u << mix)))
			continue;
		for (size_t ch = 0; ch < channels; ch++) {
			float *data = audio->output[mix].data[ch];
			memmove(data + offset, data,
				(AUDIO_OUTPUT_FRAMES - offset) * sizeof(float));
			memset(data, 0, offset * sizeof(float));
		}
	}
}

static void clear_mix(struct obs_source_audio_mix *audio, uint32_t mixers, size_t channels)
{
	delay_mix(audio, mixers, channels, AUDIO_OUTPUT_FRAMES);
}

// Adds the clip's output, which starts offset frames into the mix.
static void add_clip(struct obs_source_audio_mix *audio, const struct obs_source_audio_mix &clip,
		     uint32_t mixers, size_t channels, size_t offset)
{
	for (size_t mix = 0; mix < MAX_AUDIO_MIXES; mix++) {
		if (!(mixers & (1u << mix)))
			continue;
		for (size_t ch = 0; ch < channels; ch++) {
			float *out = audio->output[mix].data[ch];
			const float *in = clip.output[mix].data[ch];
			if (!out || !in)
				continue;
			for (size_t i = offset; i < AUDIO_OUTPUT_FRAMES; i++)
				out[i] += in[i - offset];
		}
	}
}

// A source's own sound as the mix; false when it has none in this tick.
static bool copy_source_sound(obs_source_t *source, uint64_t *ts,
			      struct obs_source_audio_mix *audio, uint32_t mixers, size_t channels)
{
	uint64_t source_ts = obs_source_get_audio_timestamp(source);
	if (obs_source_audio_pending(source) || source_ts == 0)
		return false;
	struct obs_source_audio_mix sound;
	obs_source_get_audio_mix(source, &sound);
	for (size_t mix = 0; mix < MAX_AUDIO_MIXES; mix++) {
		if (!(mixers & (1u << mix)))
			continue;
		for (size_t ch = 0; ch < channels; ch++)
			memcpy(audio->output[mix].data[ch], sound.output[mix].data[ch],
			       AUDIO_OUTPUT_FRAMES * sizeof(float));
	}
	*ts = source_ts;
	return true;
}

// The host ends a switch's sound at the first tick past its end, but keeps
// both scenes until its picture ends too, and mixes scene A alone (at full
// volume) in between: on a slow output for up to a frame interval. Past the
// end only scene B is to be heard. (Before the switch's sound begins the
// host mixes scene A alone too, rightly: there it is not replaced.)
static bool mix_scenes(quorvel_transition *tr, uint64_t *ts, struct obs_source_audio_mix *audio,
		       uint32_t mixers, size_t channels, size_t sample_rate)
{
	clip_sound_slot &slot = tr->sound;
	slot.weighed = false;
	bool have = obs_transition_audio_render(tr->source, ts, audio, mixers, channels,
						sample_rate, mix_a, mix_b);
	OBSSourceAutoRelease held = obs_transition_get_source(tr->source, OBS_TRANSITION_SOURCE_B);
	obs_source_t *b = held;
	if (slot.weighed) {
		slot.weighed_switch = b;
	} else if (b && b == slot.weighed_switch) {
		have = copy_source_sound(b, ts, audio, mixers, channels);
		if (!have)
			clear_mix(audio, mixers, channels);
	}
	if (!b)
		slot.weighed_switch = nullptr;
	return have;
}

// Mixes the current run's clip sound over the scenes' (present when
// have_scenes); true when the mix holds anything. ts is the mix's start.
static bool mix_clip_sound(quorvel_transition *tr, uint64_t *ts, struct obs_source_audio_mix *audio,
			   uint32_t mixers, size_t channels, size_t sample_rate, bool have_scenes)
{
	std::lock_guard lock(tr->sound.mutex);
	clip_sound *sound = tr->sound.current;
	if (!sound || !clip_sound_in_output(sound))
		return have_scenes;
	obs_source_t *output = clip_sound_output(sound);
	if (!output)
		return have_scenes;
	uint64_t clip_ts = obs_source_get_audio_timestamp(output);
	if (obs_source_audio_pending(output) || clip_ts == 0)
		return have_scenes;

	struct obs_source_audio_mix clip;
	obs_source_get_audio_mix(output, &clip);
	size_t offset = 0;
	if (!have_scenes) {
		clear_mix(audio, mixers, channels);
		*ts = clip_ts;
	} else if (clip_ts >= *ts) {
		offset = frames_between(*ts, clip_ts, sample_rate);
	} else {
		// The clip's sound starts first: the mix starts with it.
		delay_mix(audio, mixers, channels, frames_between(clip_ts, *ts, sample_rate));
		*ts = clip_ts;
	}
	if (offset < AUDIO_OUTPUT_FRAMES)
		add_clip(audio, clip, mixers, channels, offset);
	return true;
}

// The current run's sound source is the transition's child, so that the
// host renders its sound before the transition's in each tick.
void quorvel_transition_enum_sources(void *data, obs_source_enum_proc_t enum_callback, void *param)
{
	auto *tr = static_cast<quorvel_transition *>(data);
	std::lock_guard lock(tr->sound.mutex);
	obs_source_t *output = tr->sound.current ? clip_sound_output(tr->sound.current) : nullptr;
	if (output)
		enum_callback(tr->source, output, param);
}

bool quorvel_transition_audio_render(void *data, uint64_t *ts_out,
				     struct obs_source_audio_mix *audio, uint32_t mixers,
				     size_t channels, size_t sample_rate)
{
	auto *tr = static_cast<quorvel_transition *>(data);
	take_up_fade(tr);
	bool have_scenes = mix_scenes(tr, ts_out, audio, mixers, channels, sample_rate);
	return mix_clip_sound(tr, ts_out, audio, mixers, channels, sample_rate, have_scenes);
}
