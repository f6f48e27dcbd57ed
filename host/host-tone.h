#pragma once

// Sound for the headless host: a tone source that scenes can hold, and a
// capture of the host's mixed output (obs_add_raw_audio_callback) with the
// timestamps libobs gives it.

#include <obs.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace quorvel_host {

inline constexpr const char *tone_source_id = "quorvel_host_tone";
// The rate and layout of the host's audio (headless_host::start).
inline constexpr uint32_t host_sample_rate = 48000;

// Registers the tone source type; once after each host start.
void register_tone_source();
// A sine of the given frequency and amplitude on both channels, from a few
// milliseconds after its creation on, timed by the host's clock; a new
// reference.
obs_source_t *create_tone_source(const char *name, double frequency, double amplitude);

// The host's mix of track 1, as captured: both channels of a stereo mix at
// host_sample_rate.
struct captured_sound {
	uint64_t start_ns = 0;         // timestamp of the first sample
	std::vector<float> samples[2]; // left and right, contiguous from start_ns on
	// Ticks that did not follow the one before: a gap is filled with
	// silence, an overlap (the host added buffering) replaces what it covers.
	size_t gaps = 0;

	// Index of the sample at a host timestamp (may lie outside samples).
	int64_t index_at(uint64_t ns) const;
	// Amplitude of the frequency over [from_ns, to_ns): twice the magnitude
	// of the samples' Fourier coefficient at it, over their count; exact for
	// a steady sine with whole cycles in the span. -1 when the span is not
	// all captured.
	double amplitude(double frequency, uint64_t from_ns, uint64_t to_ns, int channel = 0) const;
};

class sound_capture {
      public:
	sound_capture() = default;
	~sound_capture();
	sound_capture(const sound_capture &) = delete;
	sound_capture &operator=(const sound_capture &) = delete;

	void start();
	// After it returns no more sound arrives.
	void stop();
	// Waits until the capture reaches the timestamp or the limit passes.
	bool wait_until(uint64_t ns, std::chrono::milliseconds limit);
	captured_sound take();

      private:
	static void on_audio(void *param, size_t mix, struct audio_data *data);

	bool running = false;
	std::mutex mutex;
	std::condition_variable arrived;
	captured_sound sound; // guarded by mutex
	uint64_t end_ns = 0;  // guarded by mutex: timestamp after the last sample
};

} // namespace quorvel_host
