#pragma once

// The preview's capture of one switch: the output frames from a few of
// scene A before it to a few of scene B after it, labelled with what the
// module reported drawing in each ("quorvel_render"), and the host's mixed
// sound over them, written to the outputs as they come.

#include "headless-host.h"
#include "host-tone.h"
#include "preview-outputs.h"
#include "progress-meter.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>

// What the module reported for each rendered frame of the switch, by video
// time; filled on the render thread, read on the main thread.
struct render_log {
	struct entry {
		int picture = 0;
		bool scene_b = false;
		bool matte = false; // a track matte chose between the scenes
		int due = 0;        // the picture due at that frame, 0 without a clip
	};
	std::mutex mutex;
	std::map<uint64_t, entry> frames; // guarded by mutex
	// Video time of the first frame rendered after the switch ended, or 0.
	std::atomic<uint64_t> end_time{0};

	bool find(uint64_t timestamp, entry *out);
};

// The result of capturing one switch.
struct switch_run {
	bool started = false;
	uint64_t start_time = 0;  // video time of the switch's first frame
	uint64_t end_time = 0;    // video time of the first frame after it
	size_t switch_frames = 0; // captured frames from start to end
	int64_t first_picture_us = -1;
	bool first_frame_scene_b = false;
	std::set<int> pictures;       // distinct clip pictures drawn during the switch
	std::map<int, int> frames_of; // output frames each picture was drawn in
	std::set<int> due;            // pictures due at some output frame
	int late_frames = 0;          // frames that drew an earlier picture than the due one
	int first_b_picture = 0;      // the first picture drawn over scene B, 0 for none
	int off_frames = 0;           // frames that drew another picture than the due one
};

// What a capture works with; the run owns all of it.
struct capture_setup {
	quorvel_host::headless_host *host = nullptr;
	obs_source_t *transition = nullptr;
	obs_source_t *scene_a = nullptr;
	obs_source_t *scene_b = nullptr;
	preview_outputs *outputs = nullptr;
	uint32_t fps = 0;          // the output's frame rate
	long long frame_count = 1; // the clip's pictures
	int64_t expected_ms = 0;   // how long the switch should take
};

class switch_capture {
      public:
	switch_capture() : progress(stdout) {}

	// Shows the transition on the output and captures one switch; lagged
	// receives the frames the host rendered too late meanwhile.
	bool run(const capture_setup &setup, uint32_t *lagged, std::string *error);
	const switch_run &result() const { return run_result; }

      private:
	// What capture_switch keeps between the batches of frames it takes.
	struct capture_state {
		// Frames of scene A before the switch; the last few are kept.
		std::deque<quorvel_host::captured_frame> lead_in;
		size_t tail = 0; // frames emitted after the switch ended
		frame_label last_switch_label;
	};

	bool capture_switch(std::string *error);
	bool write_sound(std::string *error);
	bool capture_lead_in(capture_state *state, std::string *error);
	bool within_limits(std::chrono::steady_clock::time_point begun, std::string *error) const;
	bool take_batch(capture_state *state, std::string *error);
	bool take_frame(quorvel_host::captured_frame &f, capture_state *state, std::string *error);
	bool begin_switch(const quorvel_host::captured_frame &f, bool scene_b, capture_state *state,
			  std::string *error);
	frame_label label_frame(const quorvel_host::captured_frame &f, bool rendered,
				const render_log::entry &e, capture_state *state);
	void tally_drawn(const render_log::entry &e, const frame_label &label);
	void tally_due(const render_log::entry &e);
	void show_progress();
	bool emit(const quorvel_host::captured_frame &frame, const frame_label &label,
		  std::string *error);

	capture_setup s;
	progress_meter progress;
	render_log log;
	switch_run run_result;
	quorvel_host::sound_capture sound;
	// Video times of the first and last frame written.
	uint64_t first_written = 0;
	uint64_t last_written = 0;
};
