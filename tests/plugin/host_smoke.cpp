// The headless host against the real libobs: its scene sources, output
// capture, transitions driven by hand and by time, log capture, module
// loading errors and the leak count at shutdown.

#include "headless-host.h"

#include <gtest/gtest.h>
#include <obs.hpp>
#include <util/base.h>
#include <util/bmem.h>

extern "C" {
#include <libavutil/log.h>
}

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <unistd.h>

using namespace quorvel_host;
using namespace std::chrono_literals;

namespace {

// An upper bound for a stuck pipeline, not a delay: waits that succeed return as soon as their
// frames are there.
constexpr auto frame_timeout = 10s;

// A wipe: scene B covers the left t of the picture, scene A the rest, so the
// progress a frame was drawn with can be read back to the pixel.
struct wipe_transition {
	// The transition's own source, which the render callbacks need. It is a plain pointer without
	// a reference, because the source owns this object and destroys it.
	obs_source_t *source;
	// Atomic because libobs may call back on its own threads while the test thread reads the
	// counts.
	std::atomic<int> starts{0};
	std::atomic<int> stops{0};
};

void wipe_draw(void *, gs_texture_t *a, gs_texture_t *b, float t, uint32_t cx, uint32_t cy)
{
	gs_effect_t *effect = obs_get_base_effect(OBS_EFFECT_DEFAULT);
	gs_eparam_t *image = gs_effect_get_param_by_name(effect, "image");
	// At t = 0.25 and a width of 320 the split is column 80.
	uint32_t split = uint32_t(std::lround(t * float(cx)));
	// A is drawn over the full picture first and B then covers its left part, so the order of the
	// two blocks matters. Either texture can be missing.
	if (a) {
		gs_effect_set_texture(image, a);
		while (gs_effect_loop(effect, "Draw"))
			gs_draw_sprite(a, 0, cx, cy);
	}
	// At t = 0 the split is 0 and B is not drawn at all.
	if (b && split > 0) {
		gs_effect_set_texture(image, b);
		while (gs_effect_loop(effect, "Draw"))
			gs_draw_sprite_subregion(b, 0, 0, 0, split, cy);
	}
}

// Together with wipe_mix_b this is a linear crossfade: the two volumes add up to 1 at every t.
float wipe_mix_a(void *, float t)
{
	return 1.0f - t;
}

float wipe_mix_b(void *, float t)
{
	return t;
}

// A source whose tick is slower than a frame, so that rendering lags and a
// call usually lands inside a tick. It draws the number of its latest tick
// as colour (red low byte, green high byte).
struct counter_source {
	// Read by the test thread while the graphics thread counts, hence atomic.
	std::atomic<uint32_t> ticks{0};
	uint32_t drawn = 0; // graphics thread only
	uint32_t cx = 0;
	uint32_t cy = 0;
};

// Gives the tests a way to the live counter. create sets it and destroy clears it, so it can serve
// one counter at a time.
std::atomic<counter_source *> last_counter{nullptr};
constexpr auto counter_tick_time = 60ms; // about two frames at 30 fps

// Has to run after every host start, once libobs is up, because the registered types go away with
// the libobs context.
void register_test_types()
{
	struct obs_source_info wipe = {};
	wipe.id = "host_test_wipe";
	wipe.type = OBS_SOURCE_TYPE_TRANSITION;
	wipe.output_flags = OBS_SOURCE_VIDEO;
	wipe.get_name = [](void *) { return "Test wipe"; };
	wipe.create = [](obs_data_t *, obs_source_t *source) -> void * {
		auto *wipe = new wipe_transition;
		wipe->source = source;
		return wipe;
	};
	wipe.destroy = [](void *data) { delete static_cast<wipe_transition *>(data); };
	wipe.transition_start = [](void *data) { static_cast<wipe_transition *>(data)->starts++; };
	wipe.transition_stop = [](void *data) { static_cast<wipe_transition *>(data)->stops++; };
	wipe.video_render = [](void *data, gs_effect_t *) {
		// libobs renders the two scenes to textures and passes them to wipe_draw together with the
		// current progress.
		obs_transition_video_render(static_cast<wipe_transition *>(data)->source,
					    wipe_draw);
	};
	// libobs refuses a transition type without audio.
	wipe.audio_render = [](void *data, uint64_t *ts, struct obs_source_audio_mix *audio,
			       uint32_t mixers, size_t channels, size_t rate) {
		return obs_transition_audio_render(static_cast<wipe_transition *>(data)->source, ts,
						   audio, mixers, channels, rate, wipe_mix_a,
						   wipe_mix_b);
	};
	obs_register_source(&wipe);

	struct obs_source_info counter = {};
	counter.id = "host_test_counter";
	counter.type = OBS_SOURCE_TYPE_INPUT;
	// With custom draw libobs leaves the choice of effect to the source, which lets video_render
	// use the solid effect.
	counter.output_flags = OBS_SOURCE_VIDEO | OBS_SOURCE_CUSTOM_DRAW;
	counter.get_name = [](void *) { return "Test counter"; };
	counter.create = [](obs_data_t *, obs_source_t *) -> void * {
		auto *c = new counter_source;
		// Taking the size of the canvas makes the counter cover the whole output, so any pixel can
		// be read for the number.
		struct obs_video_info ovi = {};
		obs_get_video_info(&ovi);
		c->cx = ovi.base_width;
		c->cy = ovi.base_height;
		last_counter = c;
		return c;
	};
	counter.destroy = [](void *data) {
		// Cleared before the delete, so the global does not point at freed memory.
		last_counter = nullptr;
		delete static_cast<counter_source *>(data);
	};
	counter.get_width = [](void *data) { return static_cast<counter_source *>(data)->cx; };
	counter.get_height = [](void *data) { return static_cast<counter_source *>(data)->cy; };
	counter.video_tick = [](void *data, float) {
		auto *c = static_cast<counter_source *>(data);
		// The count goes up before the sleep. A test that reads ticks during the sleep therefore
		// sees the number of the tick in progress, and must wait for a higher one to be sure of a
		// later tick.
		c->drawn = ++c->ticks;
		std::this_thread::sleep_for(counter_tick_time);
	};
	counter.video_render = [](void *data, gs_effect_t *) {
		auto *c = static_cast<counter_source *>(data);
		uint32_t n = c->drawn;
		gs_effect_t *solid = obs_get_base_effect(OBS_EFFECT_SOLID);
		// Tick 258, or 0x0102, becomes the colour 0xFF020100: red 2, green 1.
		gs_effect_set_color(gs_effect_get_param_by_name(solid, "color"),
				    0xFF000000u | (n & 0xFF) << 16 | ((n >> 8) & 0xFF) << 8);
		while (gs_effect_loop(solid, "Solid"))
			gs_draw_sprite(nullptr, 0, c->cx, c->cy);
	};
	obs_register_source(&counter);
}

// The inverse of the counter's colour: the bytes {0, 1, 2, 255} give 2 + 256 = 258. Just 16 bits
// are carried, so the number wraps after 65535.
uint32_t counter_value(const uint8_t *bgra)
{
	return uint32_t(bgra[2]) | uint32_t(bgra[1]) << 8;
}

// Expected {b, g, r, a} of an opaque 0xAARRGGBB colour.
bool near_colour(const uint8_t *bgra, uint32_t argb, int tolerance = 1)
{
	int want[4] = {int(argb & 0xFF), int(argb >> 8 & 0xFF), int(argb >> 16 & 0xFF),
		       int(argb >> 24)};
	// Alpha is compared like the other channels. With the default tolerance a wanted 224 accepts
	// 223 to 225.
	for (int i = 0; i < 4; i++) {
		if (std::abs(int(bgra[i]) - want[i]) > tolerance)
			return false;
	}
	return true;
}

std::string describe(const uint8_t *bgra)
{
	char text[64];
	snprintf(text, sizeof(text), "b=%d g=%d r=%d a=%d", bgra[0], bgra[1], bgra[2], bgra[3]);
	return text;
}

// The two colours differ by 208 in both the red and the blue channel, far more than any tolerance
// used here, so a pixel cannot match both.
constexpr uint32_t red = 0xFFE01010;
constexpr uint32_t blue = 0xFF1020E0;

// Width of the left part of the middle row that shows colour b.
uint32_t wipe_split(const captured_frame &frame, uint32_t b)
{
	uint32_t n = 0;
	// Counts matching pixels rather than looking for the edge. The count equals the position of
	// the edge as long as colour b forms one run from the left.
	for (uint32_t x = 0; x < frame.width; x++) {
		// Adding 0.5 aims at the centre of the pixel, so rounding the fraction back to a column
		// cannot slip to a neighbour.
		if (near_colour(frame.pixel((x + 0.5) / frame.width, 0.5), b, 2))
			n++;
	}
	return n;
}

// A 24-bit BMP with four coloured quadrants (top-left, top-right,
// bottom-left, bottom-right), rows stored bottom-up as the format wants.
void write_quadrant_bmp(const std::string &path, uint32_t w, uint32_t h, const uint32_t argb[4])
{
	// BMP rows are padded to a multiple of four bytes: 64 pixels need 192 bytes and no padding, 65
	// would need 195 and take 196.
	uint32_t row = (w * 3 + 3) & ~3u;
	uint32_t data_size = row * h;
	// The pixels start at byte 54, after the 14-byte file header and the 40-byte info header.
	// Fields that are not written below stay zero.
	std::vector<uint8_t> file(54 + data_size, 0);
	// Writes the low byte first whatever the byte order of the machine, as BMP requires.
	auto put32 = [&](size_t at, uint32_t v) {
		for (int i = 0; i < 4; i++)
			file[at + i] = uint8_t(v >> (8 * i));
	};
	file[0] = 'B';
	file[1] = 'M';
	put32(2, uint32_t(file.size()));
	put32(10, 54);
	put32(14, 40);
	put32(18, w);
	put32(22, h);
	file[26] = 1;
	file[28] = 24;
	put32(34, data_size);
	for (uint32_t y = 0; y < h; y++) {
		// File row 0 is the bottom row of the picture: with h = 36, y = 0 gives top_y = 35, which
		// belongs to the lower quadrants.
		uint32_t top_y = h - 1 - y;
		for (uint32_t x = 0; x < w; x++) {
			// Adds 2 for the lower half and 1 for the right half, so in a 64x36 picture the point
			// x = 40, top_y = 35 takes colour 3.
			uint32_t c = argb[(top_y < h / 2 ? 0 : 2) + (x < w / 2 ? 0 : 1)];
			uint8_t *p = file.data() + 54 + size_t(y) * row + size_t(x) * 3;
			p[0] = uint8_t(c);
			p[1] = uint8_t(c >> 8);
			p[2] = uint8_t(c >> 16);
		}
	}
	// The temporary stream is closed at the end of this statement, so the file is complete when
	// the function returns.
	std::ofstream(path, std::ios::binary)
	    .write(reinterpret_cast<const char *>(file.data()), std::streamsize(file.size()));
}

// One host per test: libobs restarts cleanly in one process, so each test
// starts from a fresh context and checks its own leak count.
class host_test : public ::testing::Test {
      protected:
	std::unique_ptr<headless_host> host;
	// Owns the references handed to keep(), until TearDown drops them.
	std::vector<OBSSourceAutoRelease> sources;

	// Called from the test body instead of SetUp, so each test can choose its options.
	void start(const host_options &options = {})
	{
		std::string error;
		host = headless_host::start(options, &error);
		ASSERT_TRUE(host) << error;
		register_test_types();
	}

	// Takes over the caller's reference and returns the pointer as a borrowed one, valid until
	// TearDown. A null passes through unrecorded, for the test to check.
	obs_source_t *keep(obs_source_t *source)
	{
		if (source)
			sources.emplace_back(source);
		return source;
	}

	obs_source_t *make_wipe(obs_source_t *from)
	{
		obs_source_t *wipe =
		    keep(obs_source_create("host_test_wipe", "wipe", nullptr, nullptr));
		// The starting scene is set before the wipe becomes the output, so the wipe is not put on
		// screen empty.
		host->set_transition_source(wipe, from);
		host->set_output(wipe);
		return wipe;
	}

	// While a switch runs, source A is the scene it leaves and source B the
	// one it goes to; once done, A is the destination and B is empty.
	static wipe_transition *wipe_of(obs_source_t *wipe)
	{
		// This is the object that create returned, so the cast holds for sources of type
		// host_test_wipe and no others.
		return static_cast<wipe_transition *>(obs_obj_get_data(wipe));
	}

	static std::string source_name(obs_source_t *transition, obs_transition_target target)
	{
		// libobs returns a new reference here; letting it go at the end of the function keeps it
		// out of the leak count. The name is copied into the returned string before that happens.
		OBSSourceAutoRelease source = obs_transition_get_source(transition, target);
		return source ? obs_source_get_name(source) : "";
	}

	void TearDown() override
	{
		// There is no host to shut down when the start failed.
		if (!host)
			return;
		// The output holds a reference of its own, which would keep the source alive past
		// sources.clear() and show up as a leak.
		host->set_output(nullptr);
		// Every reference goes before libobs counts what is left.
		sources.clear();
		EXPECT_EQ(host->shutdown(), 0) << "libobs reports leaked allocations";
	}
};

TEST_F(host_test, colour_sources_fill_the_output_exactly)
{
	host_options options;
	options.width = 252; // not the default, to see the option honoured
	options.height = 150;
	start(options);
	host->start_capture();

	// Dark and light values both: an sRGB round trip would move them.
	const uint32_t colours[] = {0xFF102030, 0xFFE01010, 0xFF10E010, 0xFF1010E0,
				    0xFFFFFFFF, 0xFF000000, 0xFF808080};
	for (uint32_t argb : colours) {
		SCOPED_TRACE(testing::Message() << std::hex << argb);
		obs_source_t *source = keep(host->create_color_source("colour", argb));
		ASSERT_TRUE(source);
		host->set_output(source);
		captured_frame frame;
		// next_frame returns a frame rendered after the call, so the colour of the previous round
		// cannot be mistaken for this one.
		ASSERT_TRUE(host->next_frame(&frame, frame_timeout));
		ASSERT_EQ(frame.width, options.width);
		ASSERT_EQ(frame.height, options.height);
		ASSERT_EQ(frame.bgra.size(), size_t(options.width) * options.height * 4);
		size_t wrong = 0;
		// Every pixel is compared with tolerance 0, which also covers the edges of the output.
		for (size_t i = 0; i < frame.bgra.size(); i += 4)
			wrong += !near_colour(&frame.bgra[i], argb, 0);
		EXPECT_EQ(wrong, 0u) << "centre " << describe(frame.pixel(0.5, 0.5));
	}
}

TEST_F(host_test, image_source_fills_the_output_upright)
{
	host_options options;
	options.width = 252;
	options.height = 150;
	start(options);

	const uint32_t quadrants[4] = {0xFFE01010, 0xFF10E010, 0xFF1010E0, 0xFFF0F0F0};
	// Per process: builds may run this test side by side.
	std::string path =
	    testing::TempDir() + "host-quadrants-" + std::to_string(getpid()) + ".bmp";
	// The picture is 64x36 and the output 252x150, so the source has to scale it in both
	// directions to fill the frame.
	write_quadrant_bmp(path, 64, 36, quadrants);
	obs_source_t *image = keep(host->create_image_source("image", path.c_str()));
	ASSERT_TRUE(image) << "the picture did not load";
	EXPECT_EQ(obs_source_get_width(image), 252u);
	EXPECT_EQ(obs_source_get_height(image), 150u);
	host->set_output(image);
	host->start_capture();
	captured_frame frame;
	ASSERT_TRUE(host->next_frame(&frame, frame_timeout));

	// Quadrant centres and points near each corner of the output.
	struct probe {
		double x, y;
		int quadrant;
	};
	// A vertical flip would swap quadrants 0 and 2 as well as 1 and 3. The points near the corners
	// also show that the picture reaches the edges.
	const probe probes[] = {
	    {0.25, 0.25, 0}, {0.75, 0.25, 1}, {0.25, 0.75, 2}, {0.75, 0.75, 3},
	    {0.02, 0.03, 0}, {0.98, 0.03, 1}, {0.02, 0.97, 2}, {0.98, 0.97, 3},
	};
	for (const probe &p : probes) {
		const uint8_t *px = frame.pixel(p.x, p.y);
		EXPECT_TRUE(near_colour(px, quadrants[p.quadrant]))
		    << "at " << p.x << "," << p.y << ": " << describe(px);
	}
	std::remove(path.c_str());
}

TEST_F(host_test, image_source_that_does_not_load_is_null)
{
	start();
	std::string path = testing::TempDir() + "host-no-such-picture.png";
	OBSSourceAutoRelease image = host->create_image_source("image", path.c_str());
	EXPECT_EQ(image.Get(), nullptr);
	EXPECT_EQ(host->count_logs("cannot load '" + path + "'"), 1u);
}

TEST_F(host_test, capture_keeps_every_frame_in_order_until_stopped)
{
	start();
	obs_source_t *source = keep(host->create_color_source("colour", red));
	host->set_output(source);
	host->start_capture();
	ASSERT_TRUE(host->wait_frames(6, frame_timeout));
	std::vector<captured_frame> first = host->take_frames();
	// More than six is fine, since frames keep arriving between the wait and the take.
	ASSERT_GE(first.size(), 6u);
	for (size_t i = 0; i < first.size(); i++) {
		// The index equals the position, so numbering starts at zero and has no gap.
		EXPECT_EQ(first[i].index, i);
		if (i > 0) {
			EXPECT_GT(first[i].timestamp, first[i - 1].timestamp);
		}
		EXPECT_TRUE(near_colour(first[i].pixel(0.5, 0.5), red));
	}

	// Taking empties the queue; numbering goes on.
	ASSERT_TRUE(host->wait_frames(1, frame_timeout));
	std::vector<captured_frame> second = host->take_frames();
	ASSERT_FALSE(second.empty());
	EXPECT_EQ(second.front().index, first.back().index + 1);

	host->stop_capture();
	// Empties the queue of frames captured before the stop, which would otherwise satisfy the wait
	// below.
	host->take_frames();
	EXPECT_FALSE(host->wait_frames(1, 300ms));
	captured_frame frame;
	EXPECT_FALSE(host->next_frame(&frame, 100ms)) << "no frames without capture";

	// A new capture numbers from zero again.
	host->start_capture();
	ASSERT_TRUE(host->wait_frames(1, frame_timeout));
	EXPECT_EQ(host->take_frames().front().index, 0u);
}

TEST_F(host_test, next_frame_is_rendered_after_the_call_even_when_rendering_lags)
{
	start();
	obs_source_t *counter =
	    keep(obs_source_create("host_test_counter", "counter", nullptr, nullptr));
	// Set by the counter's create callback, and the loop below reads the tick count through it.
	ASSERT_NE(last_counter.load(), nullptr);
	host->set_output(counter);
	host->start_capture();
	ASSERT_TRUE(host->wait_frames(4, frame_timeout));

	// Frames in flight were ticked before the call, and a lagging
	// iteration is sent again as repeats; no such frame may come back.
	for (int i = 0; i < 8; i++) {
		// Read before the call. If a tick is in progress, its number is already included, so the
		// frame drawn from it does not pass the check below either.
		uint32_t before = last_counter.load()->ticks;
		captured_frame frame;
		ASSERT_TRUE(host->next_frame(&frame, frame_timeout));
		EXPECT_GT(counter_value(frame.pixel(0.5, 0.5)), before) << "call " << i;
	}
	EXPECT_GT(host->lagged_frames(), 0u) << "each tick takes two frame times";

	// The repeats are there: some consecutive frames show the same rendering.
	ASSERT_TRUE(host->wait_frames(6, frame_timeout));
	std::vector<captured_frame> frames = host->take_frames();
	size_t repeats = 0;
	// Compares neighbouring frames; equal numbers mean that one rendering was sent more than once.
	for (size_t i = 1; i < frames.size(); i++)
		repeats += counter_value(frames[i].pixel(0.5, 0.5)) ==
			   counter_value(frames[i - 1].pixel(0.5, 0.5));
	EXPECT_GT(repeats, 0u);
	host->stop_capture();
}

TEST_F(host_test, manual_transition_renders_the_progress_that_was_set)
{
	start();
	obs_source_t *a = keep(host->create_color_source("A", red));
	obs_source_t *b = keep(host->create_color_source("B", blue));
	obs_source_t *wipe = make_wipe(a);
	host->start_capture();
	// The true asks for manual mode, where the progress follows set_manual_time.
	ASSERT_TRUE(host->start_transition(wipe, b, true, 1000));
	EXPECT_EQ(wipe_of(wipe)->starts, 1);

	captured_frame frame;
	ASSERT_TRUE(host->next_frame(&frame, frame_timeout));
	EXPECT_EQ(wipe_split(frame, blue), 0u) << "manual mode starts at t = 0";

	// Forward and backward; each frame rendered after the call shows t.
	for (float t : {0.25f, 0.5f, 0.75f, 0.1f, 0.9f}) {
		SCOPED_TRACE(testing::Message() << "t = " << t);
		host->set_manual_time(wipe, t);
		ASSERT_TRUE(host->next_frame(&frame, frame_timeout));
		// The same rounding as in wipe_draw, so the expected edge is the column the wipe was drawn
		// to.
		uint32_t want = uint32_t(std::lround(t * frame.width));
		EXPECT_NEAR(double(wipe_split(frame, blue)), double(want), 1.0);
		// Probes the middle of each part. At t = 0.1 that is 0.05 for the blue side and 0.55 for
		// the red side, well away from the edge.
		EXPECT_TRUE(near_colour(frame.pixel(t / 2, 0.5), blue))
		    << describe(frame.pixel(t / 2, 0.5));
		EXPECT_TRUE(near_colour(frame.pixel((1 + t) / 2, 0.5), red))
		    << describe(frame.pixel((1 + t) / 2, 0.5));
		// Moving back and forth below 1 must not complete the switch, so both scenes stay in their
		// slots and stop is not called.
		EXPECT_EQ(source_name(wipe, OBS_TRANSITION_SOURCE_A), "A");
		EXPECT_EQ(source_name(wipe, OBS_TRANSITION_SOURCE_B), "B");
		EXPECT_EQ(wipe_of(wipe)->stops, 0);
	}

	// t = 1 completes the switch.
	host->set_manual_time(wipe, 1.0f);
	ASSERT_TRUE(host->next_frame(&frame, frame_timeout));
	EXPECT_EQ(wipe_split(frame, blue), frame.width);
	// On completion the destination moves into slot A and slot B is emptied.
	EXPECT_EQ(source_name(wipe, OBS_TRANSITION_SOURCE_A), "B");
	EXPECT_EQ(source_name(wipe, OBS_TRANSITION_SOURCE_B), "");
	EXPECT_EQ(wipe_of(wipe)->stops, 1);
}

TEST_F(host_test, auto_transition_runs_to_its_destination_in_time)
{
	start();
	obs_source_t *a = keep(host->create_color_source("A", red));
	obs_source_t *b = keep(host->create_color_source("B", blue));
	obs_source_t *wipe = make_wipe(a);
	host->start_capture();
	captured_frame frame;
	// Lets the wipe reach the screen at rest before the switch; dropping the frames up to here
	// leaves those around the transition in the queue.
	ASSERT_TRUE(host->next_frame(&frame, frame_timeout));
	host->take_frames();

	auto started = std::chrono::steady_clock::now();
	ASSERT_TRUE(host->start_transition(wipe, b, false, 500));
	EXPECT_EQ(source_name(wipe, OBS_TRANSITION_SOURCE_B), "B");
	// Slot B empties when the switch completes, which is the sign polled for. The time limit keeps
	// a switch that does not finish from hanging the test.
	while (!source_name(wipe, OBS_TRANSITION_SOURCE_B).empty() &&
	       std::chrono::steady_clock::now() - started < 10s)
		std::this_thread::sleep_for(10ms);
	auto took = std::chrono::steady_clock::now() - started;
	// The loop also ends on its time limit, so this tells a finished switch from one that ran out
	// of time.
	ASSERT_EQ(source_name(wipe, OBS_TRANSITION_SOURCE_A), "B") << "the switch is done";
	// The bounds are loose around the requested 500 ms: a little early is tolerated, and a slow
	// machine has room up to 5 s.
	EXPECT_GE(took, 400ms);
	EXPECT_LT(took, 5s);

	std::vector<captured_frame> frames = host->take_frames();
	ASSERT_TRUE(host->next_frame(&frame, frame_timeout));
	EXPECT_EQ(wipe_split(frame, blue), frame.width);
	EXPECT_EQ(wipe_of(wipe)->starts, 1);
	EXPECT_EQ(wipe_of(wipe)->stops, 1);
	uint32_t previous = 0;
	size_t partial = 0;
	// The split may stay or grow from frame to frame but not shrink. Frames showing both scenes
	// are counted as partial, and a hard cut would leave none.
	for (const captured_frame &f : frames) {
		uint32_t split = wipe_split(f, blue);
		EXPECT_GE(split, previous) << "frame " << f.index;
		previous = split;
		partial += split > 0 && split < f.width;
	}
	EXPECT_GT(partial, 3u) << "the wipe is drawn on its way, not cut";
}

TEST_F(host_test, load_module_says_why_a_module_does_not_load)
{
	start();
	struct load_case {
		const char *path;
		const char *reason;
	};
	// One case for each stage that can fail: finding the file, finding its module exports, and the
	// module's own load function.
	const load_case cases[] = {
	    {"/nonexistent/quorvel-none.so", "not found"},
	    {QUORVEL_TEST_PLAIN_LIBRARY, "missing module exports"},
	    {QUORVEL_TEST_REFUSING_MODULE, "failed to load"},
	};
	for (const load_case &c : cases) {
		SCOPED_TRACE(c.path);
		std::string error;
		EXPECT_EQ(host->load_module(c.path, "/nonexistent/data", &error), nullptr);
		EXPECT_NE(error.find(c.path), std::string::npos) << error;
		EXPECT_NE(error.find(c.reason), std::string::npos) << error;
	}
	// This line is logged by the refusing module itself, so one occurrence shows that its load
	// function ran, and ran once.
	EXPECT_EQ(host->count_logs("host test module refuses to load"), 1u);
}

TEST_F(host_test, logs_collect_host_and_ffmpeg_lines_with_levels)
{
	start();
	// Drops what libobs logged during startup, so the counts below cover this test's lines.
	host->clear_logs();
	EXPECT_TRUE(host->logs().empty());

	blog(LOG_WARNING, "smoke blog %d", 42);
	struct av_case {
		int av_level;
		bool kept;
		// Not looked at when kept is false.
		int level;
	};
	// FFmpeg's default level is INFO: VERBOSE and DEBUG stay out.
	const av_case cases[] = {
	    {AV_LOG_PANIC, true, LOG_ERROR},     {AV_LOG_ERROR, true, LOG_ERROR},
	    {AV_LOG_WARNING, true, LOG_WARNING}, {AV_LOG_INFO, true, LOG_INFO},
	    {AV_LOG_VERBOSE, false, 0},          {AV_LOG_DEBUG, false, 0},
	};
	// FFmpeg's log level belongs to the whole process, so it is put back for the tests that
	// follow.
	int saved_level = av_log_get_level();
	av_log_set_level(AV_LOG_INFO);
	for (const av_case &c : cases)
		av_log(nullptr, c.av_level, "smoke av level %d\n", c.av_level);
	// A line printed in pieces is one line.
	av_log(nullptr, AV_LOG_WARNING, "smoke pieces one, ");
	// The first piece has no newline, so the line is complete only with this call.
	av_log(nullptr, AV_LOG_WARNING, "two\n");
	// Raising FFmpeg's level lets VERBOSE in, as debug.
	av_log_set_level(AV_LOG_VERBOSE);
	av_log(nullptr, AV_LOG_VERBOSE, "smoke verbose now\n");
	av_log_set_level(saved_level);

	std::vector<log_line> lines = host->logs();
	// Compares the whole text, so a newline left at the end would make the search fail. The
	// pointer leads into `lines`, which must stay unchanged while it is used.
	auto find = [&](const std::string &text) -> const log_line * {
		for (const log_line &line : lines) {
			if (line.text == text)
				return &line;
		}
		return nullptr;
	};
	const log_line *line = find("smoke blog 42");
	ASSERT_TRUE(line);
	EXPECT_EQ(line->level, LOG_WARNING);
	for (const av_case &c : cases) {
		SCOPED_TRACE(c.av_level);
		line = find("smoke av level " + std::to_string(c.av_level));
		ASSERT_EQ(line != nullptr, c.kept);
		if (line) {
			EXPECT_EQ(line->level, c.level);
		}
	}
	line = find("smoke pieces one, two");
	ASSERT_TRUE(line);
	EXPECT_EQ(line->level, LOG_WARNING);
	line = find("smoke verbose now");
	ASSERT_TRUE(line);
	EXPECT_EQ(line->level, LOG_DEBUG);
	// One blog line, four FFmpeg levels that are kept, the joined line and the verbose one make
	// seven.
	EXPECT_EQ(host->count_logs("smoke"), 7u);

	host->clear_logs();
	EXPECT_EQ(host->count_logs("smoke"), 0u);
}

TEST(host_lifetime, restarts_and_refuses_a_second_host_at_once)
{
	// The second round shows that neither the shutdown nor the refused second host leaves anything
	// that blocks a new start.
	for (int round = 0; round < 2; round++) {
		SCOPED_TRACE(round);
		std::string error;
		auto host = headless_host::start({}, &error);
		ASSERT_TRUE(host) << error;

		auto second = headless_host::start({}, &error);
		EXPECT_EQ(second, nullptr);
		EXPECT_NE(error.find("already running"), std::string::npos) << error;

		// The first host must still render after the second was refused.
		OBSSourceAutoRelease source = host->create_color_source("colour", blue);
		host->set_output(source);
		host->start_capture();
		captured_frame frame;
		ASSERT_TRUE(host->next_frame(&frame, frame_timeout));
		EXPECT_TRUE(near_colour(frame.pixel(0.5, 0.5), blue));
		// Both references, the output's and the local one, have to go before shutdown counts what
		// is left.
		host->set_output(nullptr);
		source = nullptr;
		EXPECT_EQ(host->shutdown(), 0);
	}
}

TEST(host_lifetime, shutdown_counts_leaks_and_gives_the_log_back)
{
	log_handler_t handler_before = nullptr;
	void *param_before = nullptr;
	// Kept for comparison, since shutdown must put back exactly this handler and parameter.
	base_get_log_handler(&handler_before, &param_before);

	std::string error;
	auto host = headless_host::start({}, &error);
	ASSERT_TRUE(host) << error;
	log_handler_t handler_during = nullptr;
	void *param_during = nullptr;
	base_get_log_handler(&handler_during, &param_during);
	EXPECT_NE(handler_during, handler_before);

	// bmalloc goes through the libobs allocation counter, so this one block must be the entire
	// reported count.
	void *leaked = bmalloc(16);
	EXPECT_EQ(host->shutdown(), 1);
	// Freed after the count, which brings the process-wide number of allocations back to zero for
	// later tests.
	bfree(leaked);
	EXPECT_EQ(bnum_allocs(), 0);

	log_handler_t handler_after = nullptr;
	void *param_after = nullptr;
	base_get_log_handler(&handler_after, &param_after);
	EXPECT_EQ(handler_after, handler_before);
	EXPECT_EQ(param_after, param_before);

	// Lines after shutdown reach the previous handlers, not the host.
	size_t before = host->logs().size();
	blog(LOG_DEBUG, "after shutdown");
	av_log(nullptr, AV_LOG_ERROR, "after shutdown\n");
	// The logs can still be read after shutdown, and their number must not have grown.
	EXPECT_EQ(host->logs().size(), before);
}

TEST(host_lifetime, start_refuses_sizes_libobs_would_change)
{
	// libobs would round these down and scale every frame.
	const std::pair<uint32_t, uint32_t> sizes[] = {{250, 150}, {320, 181}, {2, 2}, {0, 180}};
	for (auto [width, height] : sizes) {
		SCOPED_TRACE(testing::Message() << width << "x" << height);
		host_options options;
		options.width = width;
		options.height = height;
		std::string error;
		EXPECT_EQ(headless_host::start(options, &error), nullptr);
		EXPECT_NE(error.find("multiple of 4"), std::string::npos) << error;
		// The size is refused with libobs not left running.
		EXPECT_FALSE(obs_initialized());
	}
}

TEST(host_lifetime, start_without_a_display_fails_clearly)
{
	const char *display = getenv("DISPLAY");
	// A copy is needed because setenv may invalidate the string getenv returned. Afterwards
	// `display` serves just to tell whether the variable was set.
	std::string saved = display ? display : "";
	setenv("DISPLAY", ":4711", 1);
	std::string error;
	auto host = headless_host::start({}, &error);
	// Restored before any check can end the test, and unset again if it was not set, since an
	// empty value is not the same as none.
	if (display)
		setenv("DISPLAY", saved.c_str(), 1);
	else
		unsetenv("DISPLAY");
	EXPECT_EQ(host, nullptr);
	EXPECT_NE(error.find("cannot open X display ':4711'"), std::string::npos) << error;
	EXPECT_FALSE(obs_initialized());

	// The failed start leaves nothing behind.
	host = headless_host::start({}, &error);
	// The second start uses the restored display, so it succeeds only if the failed one released
	// what it had taken.
	ASSERT_TRUE(host) << error;
	EXPECT_EQ(host->shutdown(), 0);
}

} // namespace
