#include "preview-capture.h"

#include <util/platform.h>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Frames of scene A kept from before the switch, and of scene B after it.
constexpr size_t lead_in_frames = 3;
constexpr size_t tail_frames = 6;

void on_quorvel_render(void *data, calldata_t *cd)
{
	auto *log = static_cast<render_log *>(data);
	render_log::entry e;
	e.picture = int(calldata_int(cd, "picture"));
	e.scene_b = calldata_bool(cd, "scene_b");
	e.matte = calldata_bool(cd, "matte");
	e.due = int(calldata_int(cd, "due"));
	uint64_t now = obs_get_video_frame_time();
	std::lock_guard lock(log->mutex);
	log->frames[now] = e;
}

void on_video_stop(void *data, calldata_t *)
{
	// Emitted while rendering the first frame that no longer transitions.
	static_cast<render_log *>(data)->end_time = obs_get_video_frame_time();
}

} // namespace

bool render_log::find(uint64_t timestamp, entry *out)
{
	std::lock_guard lock(mutex);
	auto it = frames.find(timestamp);
	if (it == frames.end())
		return false;
	*out = it->second;
	return true;
}

bool switch_capture::emit(const quorvel_host::captured_frame &frame, const frame_label &label,
			  std::string *error)
{
	if (s.outputs->frame_count() == 0)
		first_written = frame.timestamp;
	last_written = frame.timestamp;
	return s.outputs->add(frame.bgra.data(), int(frame.width) * 4, label, error);
}

// Lets scene A settle on the output before switching.
bool switch_capture::capture_lead_in(capture_state *state, std::string *error)
{
	s.host->start_capture();
	sound.start();
	if (!s.host->wait_frames(lead_in_frames + 1, 10s)) {
		*error = "the host renders no output frames";
		return false;
	}
	for (quorvel_host::captured_frame &f : s.host->take_frames())
		state->lead_in.push_back(std::move(f));
	return true;
}

// Generous: a loaded machine renders slowly, but the switch itself runs on
// the video clock and ends on time.
bool switch_capture::within_limits(std::chrono::steady_clock::time_point begun,
				   std::string *error) const
{
	auto now = std::chrono::steady_clock::now();
	if (!run_result.started && now > begun + 15s) {
		*error = "the switch did not start (no frame rendered by the transition)";
		return false;
	}
	if (now > begun + std::chrono::milliseconds(s.expected_ms * 3) + 20s) {
		*error = "the switch did not end within " +
			 std::to_string((s.expected_ms * 3 + 20000) / 1000) + " s";
		return false;
	}
	return true;
}

// The first frame the transition rendered: the switch starts here, after
// the last few frames of scene A.
bool switch_capture::begin_switch(const quorvel_host::captured_frame &f, bool scene_b,
				  capture_state *state, std::string *error)
{
	run_result.started = true;
	run_result.start_time = f.timestamp;
	run_result.first_frame_scene_b = scene_b;
	while (state->lead_in.size() > lead_in_frames)
		state->lead_in.pop_front();
	for (const quorvel_host::captured_frame &a : state->lead_in) {
		frame_label label;
		label.time_us = (int64_t(a.timestamp) - int64_t(run_result.start_time)) / 1000;
		label.scene = 'A';
		if (!emit(a, label, error))
			return false;
	}
	state->lead_in.clear();
	return true;
}

frame_label switch_capture::label_frame(const quorvel_host::captured_frame &f, bool rendered,
					const render_log::entry &e, capture_state *state)
{
	frame_label label;
	label.time_us = (int64_t(f.timestamp) - int64_t(run_result.start_time)) / 1000;
	uint64_t end_time = log.end_time.load();
	if (end_time != 0 && f.timestamp >= end_time) {
		run_result.end_time = end_time;
		label.scene = 'B';
		state->tail++;
		return label;
	}
	run_result.switch_frames++;
	if (!rendered) {
		// A repeat that the host sends for a late rendering: it shows
		// what the frame before it showed.
		int64_t time_us = label.time_us;
		label = state->last_switch_label;
		label.time_us = time_us;
		return label;
	}
	label.picture = e.picture;
	label.scene = e.matte ? 'M' : e.scene_b ? 'B' : 'A';
	label.in_switch = true;
	state->last_switch_label = label;
	tally_drawn(e, label);
	tally_due(e);
	return label;
}

// The clip picture a rendered frame of the switch drew.
void switch_capture::tally_drawn(const render_log::entry &e, const frame_label &label)
{
	if (e.picture <= 0)
		return;
	run_result.pictures.insert(e.picture);
	run_result.frames_of[e.picture]++;
	if (e.scene_b && run_result.first_b_picture == 0)
		run_result.first_b_picture = e.picture;
	if (run_result.first_picture_us < 0)
		run_result.first_picture_us = label.time_us;
}

// Which picture was due at the frame, against the one drawn.
void switch_capture::tally_due(const render_log::entry &e)
{
	if (e.due <= 0 || e.due > s.frame_count)
		return;
	run_result.due.insert(e.due);
	if (e.picture != e.due)
		run_result.off_frames++;
	if (e.picture < e.due)
		run_result.late_frames++;
}

bool switch_capture::take_frame(quorvel_host::captured_frame &f, capture_state *state,
				std::string *error)
{
	render_log::entry e;
	bool rendered = log.find(f.timestamp, &e);
	if (!run_result.started) {
		if (!rendered) {
			state->lead_in.push_back(std::move(f));
			return true;
		}
		if (!begin_switch(f, e.scene_b, state, error))
			return false;
	}
	return emit(f, label_frame(f, rendered, e, state), error);
}

void switch_capture::show_progress()
{
	if (!run_result.started || s.expected_ms <= 0)
		return;
	double done = log.end_time.load() ? 1.0
					  : double(os_gettime_ns() - run_result.start_time) /
						(double(s.expected_ms) * 1e6);
	progress.update(std::min(done, 0.99));
}

// Takes the frames that arrived, up to the last of scene B that is kept.
bool switch_capture::take_batch(capture_state *state, std::string *error)
{
	for (quorvel_host::captured_frame &f : s.host->take_frames()) {
		if (!take_frame(f, state, error))
			return false;
		if (state->tail >= tail_frames)
			break;
	}
	return true;
}

bool switch_capture::capture_switch(std::string *error)
{
	capture_state state;
	if (!capture_lead_in(&state, error))
		return false;
	progress.begin("rendering the switch");
	if (!s.host->start_transition(s.transition, s.scene_b, false, 1000)) {
		*error = "the host refused to start the switch";
		return false;
	}
	auto begun = std::chrono::steady_clock::now();
	while (state.tail < tail_frames) {
		if (!within_limits(begun, error))
			return false;
		s.host->wait_frames(1, 100ms);
		if (!take_batch(&state, error))
			return false;
		show_progress();
	}
	s.host->stop_capture();
	s.host->take_frames();
	char note[64];
	snprintf(note, sizeof(note), "%zu frames", s.outputs->frame_count());
	progress.end(note);
	return true;
}

// The host's mixed sound from the video's first frame to the end of its
// last, silence where none was captured.
bool switch_capture::write_sound(std::string *error)
{
	uint64_t frame_ns = 1000000000ULL / s.fps;
	// The mix of a moment comes a little after its picture.
	sound.wait_until(last_written + frame_ns, 5s);
	sound.stop();
	quorvel_host::captured_sound captured = sound.take();
	size_t count = size_t(s.outputs->frame_count()) * quorvel_host::host_sample_rate / s.fps;
	std::vector<float> channels[2];
	int64_t first = captured.index_at(first_written);
	for (int ch = 0; ch < 2; ch++) {
		const std::vector<float> &in = captured.samples[ch];
		channels[ch].assign(count, 0.0f);
		for (size_t i = 0; i < count; i++) {
			int64_t at = first + int64_t(i);
			if (at >= 0 && at < int64_t(in.size()))
				channels[ch][i] = in[size_t(at)];
		}
	}
	return s.outputs->add_sound(channels[0].data(), channels[1].data(), count, error);
}

bool switch_capture::run(const capture_setup &setup, uint32_t *lagged, std::string *error)
{
	s = setup;
	signal_handler_t *signals = obs_source_get_signal_handler(s.transition);
	signal_handler_connect(signals, "quorvel_render", on_quorvel_render, &log);
	signal_handler_connect(signals, "transition_video_stop", on_video_stop, &log);
	s.host->set_transition_source(s.transition, s.scene_a);
	s.host->set_output(s.transition);
	uint32_t lagged_before = s.host->lagged_frames();

	bool captured = capture_switch(error) && write_sound(error);

	s.host->stop_capture();
	sound.stop();
	s.host->set_output(nullptr);
	signal_handler_disconnect(signals, "quorvel_render", on_quorvel_render, &log);
	signal_handler_disconnect(signals, "transition_video_stop", on_video_stop, &log);
	*lagged = s.host->lagged_frames() - lagged_before;
	return captured;
}
