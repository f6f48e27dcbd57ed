/*
 * Generates a steady sine tone as a libobs audio source, and records the mixed output of the first
 * audio track so that a tone's strength can be measured in it. Each tone source owns a thread that
 * pushes short stereo pieces, stamped from a running sample count, until destroy stops it. On the
 * other side, libobs calls on_audio with mixed pieces, which are placed by timestamp into one
 * continuous buffer under a mutex. A caller starts the capture, waits until the sound reaches a
 * given time, takes it and measures a window of it.
 */
#include "host-tone.h"

#include <obs.hpp>
#include <util/platform.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <new>
#include <thread>

namespace quorvel_host {
namespace {

// The tone is handed to libobs in 10 ms pieces, a little ahead of their
// time, as a capture device would deliver them (but never late).
constexpr uint32_t piece_frames = host_sample_rate / 100;
// 40 ms, which is four pieces.
constexpr uint64_t ahead_ns = 40000000;

struct tone_source {
	obs_source_t *source = nullptr;
	double frequency = 0.0;
	double amplitude = 0.0;
	// Timestamp of sample 0; later timestamps are counted from it.
	uint64_t start_ns = 0;
	std::mutex mutex;
	std::condition_variable wake; // signalled by destroy
	bool stopping = false;        // guarded by mutex
	std::thread thread;
};

void push_piece(tone_source *tone, uint64_t first, std::vector<float> &left,
		std::vector<float> &right)
{
	for (uint32_t i = 0; i < piece_frames; i++) {
		// The time comes from the running sample count, not the index in the piece, so the sine
		// continues without a phase jump where two pieces meet.
		double t = double(first + i) / host_sample_rate;
		left[i] = right[i] = float(tone->amplitude * sin(2.0 * M_PI * tone->frequency * t));
	}
	struct obs_source_audio audio = {};
	audio.data[0] = reinterpret_cast<const uint8_t *>(left.data());
	audio.data[1] = reinterpret_cast<const uint8_t *>(right.data());
	audio.frames = piece_frames;
	audio.speakers = SPEAKERS_STEREO;
	audio.format = AUDIO_FORMAT_FLOAT_PLANAR;
	audio.samples_per_sec = host_sample_rate;
	audio.timestamp = tone->start_ns + first * 1000000000ULL / host_sample_rate;
	obs_source_output_audio(tone->source, &audio);
}

void tone_thread(tone_source *tone)
{
	std::vector<float> left(piece_frames), right(piece_frames);
	uint64_t sent = 0;
	std::unique_lock lock(tone->mutex);
	while (!tone->stopping) {
		uint64_t due = tone->start_ns + sent * 1000000000ULL / host_sample_rate;
		uint64_t now = os_gettime_ns();
		// A piece is sent once its timestamp is at most 40 ms away. One due in 55 ms makes the
		// thread sleep for 15 ms.
		if (due > now + ahead_ns) {
			// The host's clock is the monotonic one that steady_clock reads.
			auto wait = std::chrono::nanoseconds(due - now - ahead_ns);
			tone->wake.wait_for(lock, wait, [tone] { return tone->stopping; });
			continue;
		}
		// The lock is not held while libobs takes the piece, so tone_destroy can set the flag
		// meanwhile.
		lock.unlock();
		push_piece(tone, sent, left, right);
		sent += piece_frames;
		lock.lock();
	}
}

const char *tone_get_name(void *)
{
	return "Host tone";
}

void *tone_create(obs_data_t *settings, obs_source_t *source)
{
	auto *tone = new (std::nothrow) tone_source{};
	if (!tone)
		return nullptr;
	tone->source = source;
	tone->frequency = obs_data_get_double(settings, "frequency");
	tone->amplitude = obs_data_get_double(settings, "amplitude");
	// Its first piece is due a little ahead too: the host never finds
	// it late (and adds no buffering for it).
	tone->start_ns = os_gettime_ns() + ahead_ns;
	// The thread starts last, because it reads the fields above without further synchronisation.
	tone->thread = std::thread(tone_thread, tone);
	return tone;
}

void tone_destroy(void *data)
{
	auto *tone = static_cast<tone_source *>(data);
	{
		std::lock_guard lock(tone->mutex);
		tone->stopping = true;
	}
	tone->wake.notify_all();
	// The thread uses both tone and its libobs source, so it must have ended before the delete.
	tone->thread.join();
	delete tone;
}

} // namespace

void register_tone_source()
{
	struct obs_source_info info = {};
	info.id = tone_source_id;
	info.type = OBS_SOURCE_TYPE_INPUT;
	// No update callback is set, so frequency and amplitude stay as they were at creation.
	info.output_flags = OBS_SOURCE_AUDIO;
	info.get_name = tone_get_name;
	info.create = tone_create;
	info.destroy = tone_destroy;
	obs_register_source(&info);
}

obs_source_t *create_tone_source(const char *name, double frequency, double amplitude)
{
	OBSDataAutoRelease settings = obs_data_create();
	obs_data_set_double(settings, "frequency", frequency);
	obs_data_set_double(settings, "amplitude", amplitude);
	return obs_source_create(tone_source_id, name, settings, nullptr);
}

// Rounds to the nearest sample. Subtracting as doubles lets a time before the start give a
// negative index instead of wrapping: an offset of -0.6 samples becomes -1, and -0.4 becomes 0.
int64_t captured_sound::index_at(uint64_t ns) const
{
	double offset = (double(ns) - double(start_ns)) * host_sample_rate / 1e9;
	return int64_t(std::floor(offset + 0.5));
}

double captured_sound::amplitude(double frequency, uint64_t from_ns, uint64_t to_ns,
				 int channel) const
{
	const std::vector<float> &s = samples[channel];
	int64_t from = index_at(from_ns);
	int64_t to = index_at(to_ns);
	// A window that is empty or not wholly captured gives -1, which no real amplitude can be.
	if (from < 0 || to > int64_t(s.size()) || to <= from)
		return -1.0;
	double re = 0.0, im = 0.0;
	for (int64_t i = from; i < to; i++) {
		double phase = 2.0 * M_PI * frequency * double(i - from) / host_sample_rate;
		re += s[size_t(i)] * cos(phase);
		im -= s[size_t(i)] * sin(phase);
	}
	// Correlating with cosine and sine makes the result independent of the tone's phase. Over
	// whole cycles a sine of amplitude 0.5 in 1000 samples sums to a magnitude of 250, and 2 * 250
	// / 1000 gives 0.5 back.
	return 2.0 * sqrt(re * re + im * im) / double(to - from);
}

sound_capture::~sound_capture()
{
	// The registered callback holds a pointer to this object, so it must be removed before the
	// members go.
	stop();
}

void sound_capture::start()
{
	if (running)
		return;
	{
		std::lock_guard lock(mutex);
		sound = {};
		end_ns = 0;
	}
	struct audio_convert_info conversion = {};
	conversion.samples_per_sec = host_sample_rate;
	conversion.format = AUDIO_FORMAT_FLOAT_PLANAR;
	conversion.speakers = SPEAKERS_STEREO;
	// Registered after the reset above, since pieces may arrive at once from the audio thread. The
	// conversion guarantees the two float planes that on_audio reads.
	obs_add_raw_audio_callback(0, &conversion, on_audio, this);
	running = true;
}

void sound_capture::stop()
{
	if (!running)
		return;
	// Waits for a running callback to return.
	obs_remove_raw_audio_callback(0, on_audio, this);
	running = false;
}

void sound_capture::on_audio(void *param, size_t, struct audio_data *data)
{
	auto *capture = static_cast<sound_capture *>(param);
	std::lock_guard lock(capture->mutex);
	captured_sound &sound = capture->sound;
	if (sound.samples[0].empty())
		sound.start_ns = data->timestamp;
	int64_t at = sound.index_at(data->timestamp);
	int64_t size = int64_t(sound.samples[0].size());
	if (at < 0)
		return; // before the capture began: nothing to replace
	// With 1024 samples held, a piece at 2048 counts as a gap and leaves 1024 zeros before it; one
	// at 512 also counts, and overwrites from there.
	if (at != size)
		sound.gaps++;
	for (int ch = 0; ch < 2; ch++) {
		std::vector<float> &s = sound.samples[ch];
		const float *in = reinterpret_cast<const float *>(data->data[ch]);
		s.resize(size_t(std::max(size, at + int64_t(data->frames))), 0.0f);
		std::copy(in, in + data->frames, s.begin() + at);
	}
	capture->end_ns =
	    sound.start_ns + uint64_t(double(sound.samples[0].size()) * 1e9 / host_sample_rate);
	capture->arrived.notify_all();
}

bool sound_capture::wait_until(uint64_t ns, std::chrono::milliseconds limit)
{
	std::unique_lock lock(mutex);
	// end_ns lies just past the last sample held. On timeout the result is the condition's value
	// at that moment.
	return arrived.wait_for(lock, limit, [&] { return end_ns >= ns; });
}

captured_sound sound_capture::take()
{
	std::lock_guard lock(mutex);
	return std::move(sound);
}

} // namespace quorvel_host
