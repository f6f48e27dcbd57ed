#pragma once

// A gtest fixture that runs the real module in the headless host, with two
// solid-colour scenes (A red, B blue) and helpers to drive a switch by hand
// and read the output back.

#include "headless-host.h"
#include "fixtures.h"
#include "settings-keys.h"

#include <gtest/gtest.h>
#include <obs.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

// Only the scene fills the frame: no clip layer, no placeholder.
inline bool shows_only_scene(const quorvel_host::captured_frame &f, int scene)
{
	for (double x : {0.1, 0.5, 0.9})
		for (double y : {0.1, 0.5, 0.9}) {
			const uint8_t *p = f.pixel(x, y);
			bool red = p[2] > 215 && p[1] < 40 && p[0] < 40;
			bool blue = p[0] > 215 && p[1] < 40 && p[2] < 40;
			if (!(scene == 'A' ? red : blue))
				return false;
		}
	return true;
}

// The placeholder card is dark; it sits in the middle of the output with
// the scene showing around it.
inline bool shows_placeholder(const quorvel_host::captured_frame &f)
{
	const uint8_t *card = f.pixel(0.22, 0.5);
	return card[0] < 90 && card[1] < 60 && card[2] < 60;
}

class module_test : public ::testing::Test {
      protected:
	quorvel_host::host_options options;
	std::unique_ptr<quorvel_host::headless_host> host;
	obs_module_t *module = nullptr;
	OBSSourceAutoRelease scene_a;
	OBSSourceAutoRelease scene_b;
	std::vector<OBSSourceAutoRelease> transitions;
	// Set to false by tests that load the module in their own way.
	bool load_default_module = true;
	std::string module_data = QUORVEL_MODULE_DATA;

	void SetUp() override
	{
		std::string error;
		host = quorvel_host::headless_host::start(options, &error);
		ASSERT_TRUE(host) << error;
		if (load_default_module)
			load_module(module_data);
		scene_a = host->create_color_source("scene A", fixtures::scene_a_argb);
		scene_b = host->create_color_source("scene B", fixtures::scene_b_argb);
		ASSERT_TRUE(scene_a && scene_b);
		host->start_capture();
	}

	void TearDown() override
	{
		if (!host)
			return;
		host->stop_capture();
		host->set_output(nullptr);
		// Every reference goes before libobs counts what is left.
		transitions.clear();
		scene_a = nullptr;
		scene_b = nullptr;
		EXPECT_EQ(host->shutdown(), 0) << "libobs reports leaked allocations";
	}

	void load_module(const std::string &data)
	{
		std::string error;
		module = host->load_module(QUORVEL_MODULE_BINARY, data, &error);
		ASSERT_TRUE(module) << error;
	}

	// Whether make_transition's transitions preload their clip.
	bool preload = false;

	// A new private transition with the given clip settings; released by
	// TearDown (or by the test with release_transition).
	obs_source_t *make_transition(const std::string &path, long long cut_frame = 1,
				      bool hw_decode = false)
	{
		OBSDataAutoRelease settings = obs_data_create();
		obs_data_set_string(settings, clip_path_key, path.c_str());
		obs_data_set_int(settings, cut_frame_key, cut_frame);
		obs_data_set_bool(settings, hw_decode_key, hw_decode);
		obs_data_set_bool(settings, preload_key, preload);
		return make_transition_with(settings);
	}

	// A new private transition with exactly these settings, released like
	// make_transition's.
	obs_source_t *make_transition_with(obs_data_t *settings)
	{
		obs_source_t *t =
		    obs_source_create_private("quorvel_transition", "quorvel", settings);
		if (t)
			transitions.emplace_back(t);
		return t;
	}

	static bool wait_until_ready(obs_source_t *t,
				     std::chrono::milliseconds limit = std::chrono::seconds(10))
	{
		return quorvel_host::wait_until_ready(t, limit);
	}

	void release_transition(obs_source_t *t)
	{
		host->set_output(nullptr);
		// Dropping the entry releases the test's reference.
		std::erase(transitions, t);
	}

	long long setting_int(obs_source_t *t, const char *key)
	{
		OBSDataAutoRelease settings = obs_source_get_settings(t);
		return obs_data_get_int(settings, key);
	}

	// Makes t the output, sitting on scene A, and starts a manual switch to B.
	void begin_manual_switch(obs_source_t *t)
	{
		host->set_transition_source(t, scene_a);
		host->set_output(t);
		ASSERT_TRUE(host->start_transition(t, scene_b, true, 1000));
	}

	// Sets the progress and returns the first output frame rendered after it.
	quorvel_host::captured_frame frame_at(obs_source_t *t, float progress)
	{
		host->set_manual_time(t, progress);
		quorvel_host::captured_frame frame;
		EXPECT_TRUE(host->next_frame(&frame, std::chrono::seconds(10)));
		return frame;
	}

	static int scene_of(const quorvel_host::captured_frame &f)
	{
		return fixtures::classify_scene(f.bgra.data(), int(f.width * 4), int(f.width),
						int(f.height));
	}
	// The scene around the point (x, y) of the frame, in fractions of its size.
	static int scene_at(const quorvel_host::captured_frame &f, double x, double y)
	{
		return fixtures::classify_scene_at(f.bgra.data(), int(f.width * 4), int(f.width),
						   int(f.height), x, y);
	}
	static int clip_index_of(const quorvel_host::captured_frame &f)
	{
		return fixtures::read_index_strip(f.bgra.data(), int(f.width * 4), int(f.width),
						  int(f.height));
	}
};
