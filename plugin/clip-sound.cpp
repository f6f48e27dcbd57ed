// A playback's sound: the engine's audio frames, timed on the run's
// timeline, into a private audio source of the host.

#include "clip-sound.h"

#include "quorvel-log.h"

#include "ff-decode-loops.h"
#include "ff-demuxer.h"
#include "ff-frame-queue.h"
#include "ff-owners.h"

#include <util/util_uint64.h>

extern "C" {
#include <libavutil/samplefmt.h>
}

#include <atomic>
#include <deque>
#include <new>
#include <vector>

static constexpr const char *clip_sound_source_id = "quorvel_clip_sound";
static constexpr uint64_t ns_per_second = 1000000000ULL;
// Sound held before its run begins: a standby cues a fraction of a second;
// more than this is never needed and is dropped.
static constexpr uint64_t held_limit_ns = 5 * ns_per_second;

struct clip_sound {
	clip_sound_slot *slot; // the transition's
	// Set at creation, read-only afterwards.
	std::string path; // the clip's, for the log
	float volume;
	obs_monitoring_type monitoring;
	uint64_t run_ns; // the run's length: nothing after it is passed on

	// The source it plays through, one reference: made by the playback's
	// audio thread with the first frame (never on the render thread, which
	// holds the graphics context), released by clip_sound_free.
	std::atomic<obs_source_t *> output{nullptr};
	bool output_tried = false;    // the thread that feeds it only
	bool unusable_logged = false; // guarded by mutex

	std::mutex mutex;
	bool started = false;          // guarded by mutex: the run has begun
	bool ended = false;            // guarded by mutex: nothing more is passed on
	uint64_t start_ns = 0;         // guarded by mutex: the run's first output frame
	uint64_t base_ns = 0;          // guarded by mutex: run time where the rate last changed
	uint64_t samples = 0;          // guarded by mutex: passed on since base_ns
	int rate = 0;                  // guarded by mutex: their sample rate
	std::deque<ff_frame_ptr> held; // guarded by mutex: frames before the run began
	uint64_t held_ns = 0;          // guarded by mutex: their length
	std::vector<float> scratch;    // guarded by mutex: samples converted to float
};

static const char *clip_sound_get_name(void *)
{
	return "Quorvel clip sound";
}

// The source only carries what the module gives it. An audio source of its
// own, not the host's "audio_line" (which leaves volume, muting and
// monitoring to its owner): the host handles it as any source with sound.
static void *clip_sound_source_create(obs_data_t *, obs_source_t *source)
{
	return source;
}

static void clip_sound_source_destroy(void *) {}

void register_clip_sound_source(void)
{
	obs_source_info info = {};
	info.id = clip_sound_source_id;
	info.type = OBS_SOURCE_TYPE_INPUT;
	// Never offered to the user.
	info.output_flags = OBS_SOURCE_AUDIO | OBS_SOURCE_CAP_DISABLED;
	info.get_name = clip_sound_get_name;
	info.create = clip_sound_source_create;
	info.destroy = clip_sound_source_destroy;
	obs_register_source(&info);
}

clip_sound_ptr clip_sound_create(clip_sound_slot *slot, const sound_settings &settings,
				 int64_t run_ms, const std::string &path)
{
	if (!settings.play_clip || run_ms <= 0)
		return nullptr;
	clip_sound_ptr sound(new (std::nothrow) clip_sound{});
	if (!sound)
		return nullptr;
	sound->slot = slot;
	sound->path = path;
	sound->volume = settings.volume;
	sound->monitoring = settings.monitoring;
	sound->run_ns = uint64_t(run_ms) * 1000000ULL;
	return sound;
}

void clip_sound_end(clip_sound *sound)
{
	if (!sound)
		return;
	{
		std::lock_guard lock(sound->mutex);
		sound->ended = true;
		sound->held.clear();
	}
	std::lock_guard lock(sound->slot->mutex);
	if (sound->slot->current == sound)
		sound->slot->current = nullptr;
}

void clip_sound_deleter::operator()(clip_sound *sound) const
{
	if (!sound)
		return;
	// Once it is no slot's current, no audio render reads its source.
	clip_sound_end(sound);
	obs_source_release(sound->output.load());
	delete sound;
}

obs_source_t *clip_sound_output(const clip_sound *sound)
{
	return sound->output.load();
}

// The sound's source, with its volume and monitoring (which may take a
// moment to open a device). Playback audio thread, at the first frame.
static void make_output(clip_sound *sound)
{
	sound->output_tried = true;
	obs_source_t *output =
	    obs_source_create_private(clip_sound_source_id, "quorvel clip sound", nullptr);
	if (!output) {
		quorvel_log(LOG_WARNING,
			    "Quorvel clip sound cannot be heard: %s (the host made no source "
			    "for it)",
			    sound->path.c_str());
		return;
	}
	obs_source_set_volume(output, sound->volume);
	if (sound->monitoring != OBS_MONITORING_TYPE_NONE)
		obs_source_set_monitoring_type(output, sound->monitoring);
	sound->output.store(output);
}

bool clip_sound_in_output(const clip_sound *sound)
{
	return sound->monitoring != OBS_MONITORING_TYPE_MONITOR_ONLY;
}

static audio_format host_format(int format)
{
	switch (format) {
	case AV_SAMPLE_FMT_U8:
		return AUDIO_FORMAT_U8BIT;
	case AV_SAMPLE_FMT_S16:
		return AUDIO_FORMAT_16BIT;
	case AV_SAMPLE_FMT_S32:
		return AUDIO_FORMAT_32BIT;
	case AV_SAMPLE_FMT_FLT:
		return AUDIO_FORMAT_FLOAT;
	case AV_SAMPLE_FMT_U8P:
		return AUDIO_FORMAT_U8BIT_PLANAR;
	case AV_SAMPLE_FMT_S16P:
		return AUDIO_FORMAT_16BIT_PLANAR;
	case AV_SAMPLE_FMT_S32P:
		return AUDIO_FORMAT_32BIT_PLANAR;
	case AV_SAMPLE_FMT_FLTP:
		return AUDIO_FORMAT_FLOAT_PLANAR;
	default:
		return AUDIO_FORMAT_UNKNOWN;
	}
}

// The host's layouts by channel count (the same order as FFmpeg's native
// layouts); none for other counts.
static speaker_layout host_speakers(int channels)
{
	switch (channels) {
	case 1:
		return SPEAKERS_MONO;
	case 2:
		return SPEAKERS_STEREO;
	case 3:
		return SPEAKERS_2POINT1;
	case 4:
		return SPEAKERS_4POINT0;
	case 5:
		return SPEAKERS_4POINT1;
	case 6:
		return SPEAKERS_5POINT1;
	case 8:
		return SPEAKERS_7POINT1;
	default:
		return SPEAKERS_UNKNOWN;
	}
}

// Samples in double precision (which the host does not take) as planar
// float in the sound's scratch buffer; false without memory for it.
// Called with the sound's mutex.
static bool convert_doubles(clip_sound *sound, const AVFrame *frame, obs_source_audio *audio)
{
	int channels = ff_frame_channels(frame);
	size_t count = size_t(frame->nb_samples);
	bool planar = frame->format == AV_SAMPLE_FMT_DBLP;
	try {
		sound->scratch.resize(count * size_t(channels));
	} catch (const std::bad_alloc &) {
		return false;
	}
	for (int ch = 0; ch < channels; ch++) {
		float *out = sound->scratch.data() + count * size_t(ch);
		for (size_t i = 0; i < count; i++) {
			const double *in = planar ? (const double *)frame->extended_data[ch] + i
						  : (const double *)frame->data[0] +
							i * size_t(channels) + size_t(ch);
			out[i] = float(*in);
		}
		audio->data[ch] = (const uint8_t *)out;
	}
	audio->format = AUDIO_FORMAT_FLOAT_PLANAR;
	return true;
}

// The frame as the host takes it; false for layouts it has no name for.
// Called with the sound's mutex.
static bool describe_frame(clip_sound *sound, const AVFrame *frame, obs_source_audio *audio)
{
	int channels = ff_frame_channels(frame);
	audio->speakers = host_speakers(channels);
	audio->samples_per_sec = uint32_t(frame->sample_rate);
	if (audio->speakers == SPEAKERS_UNKNOWN || frame->sample_rate <= 0 ||
	    frame->nb_samples <= 0)
		return false;
	if (frame->format == AV_SAMPLE_FMT_DBL || frame->format == AV_SAMPLE_FMT_DBLP)
		return convert_doubles(sound, frame, audio);
	audio->format = host_format(frame->format);
	if (audio->format == AUDIO_FORMAT_UNKNOWN)
		return false;
	int planes = av_sample_fmt_is_planar(AVSampleFormat(frame->format)) ? channels : 1;
	for (int i = 0; i < planes && i < MAX_AV_PLANES; i++)
		audio->data[i] = frame->extended_data[i];
	return true;
}

// Run time of the next sample, after a change of rate is taken up.
// Called with the sound's mutex.
static uint64_t next_sample_ns(clip_sound *sound, int rate)
{
	if (rate != sound->rate) {
		if (sound->rate > 0)
			sound->base_ns +=
			    util_mul_div64(sound->samples, ns_per_second, uint64_t(sound->rate));
		sound->samples = 0;
		sound->rate = rate;
	}
	return sound->base_ns + util_mul_div64(sound->samples, ns_per_second, uint64_t(rate));
}

// Passes a frame on, timed after the ones before it; what lies past the
// run's end is cut off. Called with the sound's mutex, once the run began.
static void pass_on(clip_sound *sound, const AVFrame *frame)
{
	obs_source_audio audio = {};
	if (!describe_frame(sound, frame, &audio)) {
		if (!sound->unusable_logged)
			quorvel_log(LOG_WARNING,
				    "Quorvel clip sound: %d channels of sample format %d "
				    "cannot be played: %s",
				    ff_frame_channels(frame), frame->format, sound->path.c_str());
		sound->unusable_logged = true;
		return;
	}
	uint64_t at = next_sample_ns(sound, frame->sample_rate);
	sound->samples += uint64_t(frame->nb_samples);
	if (at >= sound->run_ns)
		return;
	uint64_t room =
	    util_mul_div64(sound->run_ns - at, uint64_t(frame->sample_rate), ns_per_second);
	audio.frames = uint32_t(frame->nb_samples);
	if (room < audio.frames)
		audio.frames = uint32_t(room);
	if (audio.frames == 0)
		return;
	audio.timestamp = sound->start_ns + at;
	obs_source_output_audio(sound->output.load(), &audio);
}

// Keeps a frame that came before its run began. Called with the mutex.
static void hold_frame(clip_sound *sound, const AVFrame *frame)
{
	if (frame->sample_rate <= 0 || sound->held_ns >= held_limit_ns)
		return;
	ff_frame_ptr copy(av_frame_clone(frame));
	if (!copy)
		return;
	try {
		sound->held.push_back(std::move(copy));
	} catch (const std::bad_alloc &) {
		return; // dropped, as without memory for the copy
	}
	sound->held_ns += util_mul_div64(uint64_t(frame->nb_samples), ns_per_second,
					 uint64_t(frame->sample_rate));
}

// Takes one audio frame of the clip; false once nothing more is taken.
static bool take_frame(clip_sound *sound, const AVFrame *frame)
{
	if (!sound->output_tried)
		make_output(sound);
	if (!sound->output.load())
		return false; // the host could not make its source: nothing is heard

	std::lock_guard lock(sound->mutex);
	if (sound->ended)
		return false;
	if (sound->started)
		pass_on(sound, frame);
	else
		hold_frame(sound, frame);
	return true;
}

// The engine's frame callback for the audio stream (playback audio thread).
static bool clip_sound_frame(ff_frame *frame, void *opaque)
{
	if (!frame || !frame->frame)
		return true;
	return take_frame(static_cast<clip_sound *>(opaque), frame->frame);
}

bool clip_sound_feed(clip_sound *sound, const AVFrame *frame)
{
	return sound && frame && take_frame(sound, frame);
}

// Refuses the audio stream a decoder: the clip's sound is not to be heard.
static bool refuse_stream(void *)
{
	return false;
}

void clip_sound_attach(clip_sound *sound, ff_demuxer *demuxer)
{
	if (sound)
		ff_demuxer_set_callbacks(&demuxer->audio_callbacks, clip_sound_frame, nullptr,
					 nullptr, nullptr, nullptr, sound);
	else
		ff_demuxer_set_callbacks(&demuxer->audio_callbacks, nullptr, nullptr, refuse_stream,
					 nullptr, nullptr, nullptr);
}

void clip_sound_begin(clip_sound_slot *slot, clip_sound *sound, uint64_t start_ns)
{
	if (!sound) {
		std::lock_guard lock(slot->mutex);
		slot->current = nullptr;
		return;
	}
	std::lock_guard lock(sound->mutex);
	if (sound->started || sound->ended)
		return;
	sound->started = true;
	sound->start_ns = start_ns;
	for (const ff_frame_ptr &frame : sound->held)
		pass_on(sound, frame.get());
	sound->held.clear();
	sound->held_ns = 0;
	// Under the sound's mutex, so that an end cannot come in between.
	std::lock_guard slot_lock(slot->mutex);
	slot->current = sound;
}
