// The preview renderer as a user runs it: the real program, the real module
// in the headless host, the bundled sample clip. Its outputs are read back
// with FFmpeg (PNG decoder, MP4 demuxer) and checked against what the
// module is known to draw: scene A under the clip before the cut frame,
// scene B from it on, the placeholder card over B without a clip.

#include "ff-owners.h"
#include "fixtures.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

extern char **environ;

namespace {

namespace fs = std::filesystem;

// ---- running the program ----

struct run_result {
	int status = -1; // exit code, or -1 when it did not exit normally
	std::string out;
	std::string err;

	std::vector<std::string> err_lines() const
	{
		std::vector<std::string> lines;
		std::istringstream in(err);
		for (std::string line; std::getline(in, line);)
			lines.push_back(line);
		return lines;
	}
};

std::string read_file(const fs::path &path)
{
	std::ifstream in(path, std::ios::binary);
	std::ostringstream text;
	text << in.rdbuf();
	return text.str();
}

// Mesa 26 says these two lines whenever it runs on an X server without DRI3,
// as Xvfb is, before it falls back to software rendering: they are about the
// machine, not the program. Only these exact lines are dropped.
std::string without_mesa_dri3_notice(const std::string &err)
{
	static const char *const notice[] = {
	    "MESA-EGL: warning: DRI3 error: Could not get DRI3 device",
	    "MESA-EGL: warning: Ensure your X server supports DRI3 to get accelerated rendering",
	};
	std::istringstream in(err);
	std::string kept;
	for (std::string line; std::getline(in, line);) {
		bool known = false;
		for (const char *n : notice)
			known = known || line == n;
		if (!known)
			kept += line + "\n";
	}
	if (!err.empty() && err.back() != '\n' && !kept.empty())
		kept.pop_back();
	return kept;
}

// A folder for one test, removed afterwards.
class scratch_dir {
      public:
	scratch_dir()
	{
		const ::testing::TestInfo *info =
		    ::testing::UnitTest::GetInstance()->current_test_info();
		std::string name = std::string(info->test_suite_name()) + "." + info->name();
		for (char &c : name)
			if (c == '/')
				c = '_';
		path = fs::temp_directory_path() /
		       ("quorvel-preview-test-" + std::to_string(getpid()) + "-" + name);
		fs::remove_all(path);
		fs::create_directories(path);
	}
	~scratch_dir() { fs::remove_all(path); }
	fs::path path;
};

run_result run_preview(const std::vector<std::string> &args, const fs::path &scratch)
{
	fs::path out_file = scratch / "stdout.txt";
	fs::path err_file = scratch / "stderr.txt";
	std::vector<std::string> argv_strings = {QUORVEL_PREVIEW_BINARY};
	argv_strings.insert(argv_strings.end(), args.begin(), args.end());
	std::vector<char *> argv;
	for (std::string &s : argv_strings)
		argv.push_back(s.data());
	argv.push_back(nullptr);

	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(),
					 O_WRONLY | O_CREAT | O_TRUNC, 0644);
	posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(),
					 O_WRONLY | O_CREAT | O_TRUNC, 0644);
	pid_t pid = 0;
	run_result result;
	int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
	posix_spawn_file_actions_destroy(&actions);
	if (spawned != 0) {
		result.err = "cannot start " + argv_strings[0];
		return result;
	}
	int status = 0;
	waitpid(pid, &status, 0);
	if (WIFEXITED(status))
		result.status = WEXITSTATUS(status);
	result.out = read_file(out_file);
	result.err = without_mesa_dri3_notice(read_file(err_file));
	return result;
}

// ---- reading the outputs ----

struct rgb_picture {
	int width = 0;
	int height = 0;
	std::vector<uint8_t> rgb;

	// The pixel at (x, y) in pixels.
	const uint8_t *at(int x, int y) const
	{
		return rgb.data() + (size_t(y) * size_t(width) + size_t(x)) * 3;
	}
	// The pixel at normalised coordinates of the rectangle (x0, y0, w, h).
	const uint8_t *at(int x0, int y0, int w, int h, double fx, double fy) const
	{
		return at(x0 + int(fx * (w - 1)), y0 + int(fy * (h - 1)));
	}
};

// Decodes a PNG file with FFmpeg's PNG decoder, to RGB24. swscale writes
// into a frame of its own (aligned rows with slack, as its SIMD output
// needs), read back row by row.
bool decode_png(const fs::path &path, rgb_picture *picture)
{
	std::string bytes = read_file(path);
	const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_PNG);
	ff_codec_ptr ctx(avcodec_alloc_context3(codec));
	ff_packet_ptr packet(av_packet_alloc());
	ff_frame_ptr frame(av_frame_alloc());
	ff_frame_ptr rgb(av_frame_alloc());
	if (bytes.empty() || !ctx || !packet || !frame || !rgb ||
	    avcodec_open2(ctx.get(), codec, nullptr) < 0 ||
	    av_new_packet(packet.get(), int(bytes.size())) < 0)
		return false;
	memcpy(packet->data, bytes.data(), bytes.size());
	if (avcodec_send_packet(ctx.get(), packet.get()) < 0 ||
	    avcodec_send_packet(ctx.get(), nullptr) < 0 ||
	    avcodec_receive_frame(ctx.get(), frame.get()) < 0)
		return false;
	ff_sws_ptr sws(sws_getContext(frame->width, frame->height, AVPixelFormat(frame->format),
				      frame->width, frame->height, AV_PIX_FMT_RGB24, SWS_POINT,
				      nullptr, nullptr, nullptr));
	rgb->format = AV_PIX_FMT_RGB24;
	rgb->width = frame->width;
	rgb->height = frame->height;
	if (!sws || av_frame_get_buffer(rgb.get(), 64) < 0)
		return false;
	sws_scale(sws.get(), frame->data, frame->linesize, 0, frame->height, rgb->data,
		  rgb->linesize);
	picture->width = frame->width;
	picture->height = frame->height;
	size_t row = size_t(frame->width) * 3;
	picture->rgb.resize(row * size_t(frame->height));
	for (int y = 0; y < frame->height; y++)
		memcpy(picture->rgb.data() + row * size_t(y),
		       rgb->data[0] + size_t(rgb->linesize[0]) * size_t(y), row);
	return true;
}

struct csv_row {
	int frame = 0;
	double time_ms = 0;
	int picture = 0;
	char scene = 0;
	bool in_switch = false;
	int tile = -1;
	int tile_x = -1;
	int tile_y = -1;
};

std::vector<csv_row> read_labels(const fs::path &path)
{
	std::vector<csv_row> rows;
	std::ifstream in(path);
	std::string line;
	std::getline(in, line);
	EXPECT_EQ(line, "frame,time_ms,picture,scene,in_switch,tile,tile_x,tile_y");
	while (std::getline(in, line)) {
		csv_row r;
		int in_switch = 0;
		char scene = 0;
		int n = sscanf(line.c_str(), "%d,%lf,%d,%c,%d,%d,%d,%d", &r.frame, &r.time_ms,
			       &r.picture, &scene, &in_switch, &r.tile, &r.tile_x, &r.tile_y);
		EXPECT_EQ(n, 8) << line;
		r.scene = scene;
		r.in_switch = in_switch != 0;
		rows.push_back(r);
	}
	return rows;
}

std::vector<csv_row> switch_rows(const std::vector<csv_row> &rows)
{
	std::vector<csv_row> out;
	for (const csv_row &r : rows)
		if (r.in_switch)
			out.push_back(r);
	return out;
}

std::vector<csv_row> tile_rows(const std::vector<csv_row> &rows)
{
	std::vector<csv_row> out;
	for (const csv_row &r : rows)
		if (r.tile >= 0)
			out.push_back(r);
	return out;
}

// The number after `key` in the summary, or -1.
// The first and the last of the frame files the preview wrote.
bool first_and_last_frames(const fs::path &out, size_t count, rgb_picture *first, rgb_picture *last)
{
	char name[32];
	snprintf(name, sizeof(name), "frame-%04zu.png", count - 1);
	return decode_png(out / "frames" / "frame-0000.png", first) &&
	       decode_png(out / "frames" / name, last);
}

long long summary_number(const std::string &out, const std::string &key)
{
	size_t at = out.find(key);
	if (at == std::string::npos)
		return -1;
	return strtoll(out.c_str() + at + key.size(), nullptr, 10);
}

// Frames in the MP4's video stream, counted by reading its packets.
long long count_video_packets(const fs::path &path, int *width, int *height)
{
	AVFormatContext *raw = nullptr;
	if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0)
		return -1;
	ff_input_ptr format(raw);
	int index = -1;
	if (avformat_find_stream_info(format.get(), nullptr) >= 0)
		index = av_find_best_stream(format.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
	ff_packet_ptr packet(av_packet_alloc());
	if (index < 0 || !packet)
		return -1;
	*width = format->streams[index]->codecpar->width;
	*height = format->streams[index]->codecpar->height;
	long long count = 0;
	while (av_read_frame(format.get(), packet.get()) >= 0) {
		if (packet->stream_index == index)
			count++;
		av_packet_unref(packet.get());
	}
	return count;
}

bool near_colour(const uint8_t *p, int r, int g, int b, int tolerance)
{
	return abs(p[0] - r) <= tolerance && abs(p[1] - g) <= tolerance &&
	       abs(p[2] - b) <= tolerance;
}

// The colour scenes' pixels as they appear in an output frame.
bool is_red(const uint8_t *p)
{
	return p[0] > 200 && p[1] < 60 && p[2] < 60;
}
bool is_blue(const uint8_t *p)
{
	return p[2] > 200 && p[0] < 60 && p[1] < 60;
}

// The sample clip's length: 75 pictures at 30 fps.
constexpr double sample_clip_ms = 2500.0;

// Every picture of the run labelled as the module draws it: scene A under
// the clip before the cut frame, B from it on; pictures in order; the clip
// layer empty only before the first picture and once the clip's length has
// passed (a switch the host ends late has frames after it, and a frame that
// lagged past the last picture's interval has nothing left to draw).
void expect_frame_exact_labels(const std::vector<csv_row> &rows, int cut_frame)
{
	int last_picture = 0;
	double start_ms = rows.empty() ? 0.0 : rows.front().time_ms;
	for (const csv_row &r : rows) {
		// Half an output frame of slack for the frames' rounded times.
		bool past_clip = r.time_ms - start_ms >= sample_clip_ms - 8.0;
		if (r.picture > 0) {
			EXPECT_EQ(r.scene, r.picture >= cut_frame ? 'B' : 'A')
			    << "frame " << r.frame << " picture " << r.picture;
			EXPECT_GE(r.picture, last_picture) << "frame " << r.frame;
			last_picture = r.picture;
		} else if (!past_clip) {
			EXPECT_EQ(last_picture, 0)
			    << "frame " << r.frame << ": clip layer empty mid-run";
		}
	}
}

const std::vector<std::string> colour_scenes = {"--scene-a", "#ff0000", "--scene-b", "#0000ff"};

std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string> &more)
{
	args.insert(args.end(), more.begin(), more.end());
	return args;
}

// ---- the sample clip ----

TEST(preview_sample, default_run_shows_the_cut_in_sheet_labels_and_video)
{
	scratch_dir dir;
	fs::path out = dir.path / "out";
	run_result run = run_preview({"--out", out.string()}, dir.path);
	ASSERT_EQ(run.status, 0) << run.err;
	EXPECT_EQ(run.err, "") << "no warnings, no leaked libobs allocations";

	// Half of the sample's 75 pictures, and its 2.5 s length.
	long long cut = summary_number(run.out, "cut frame");
	EXPECT_EQ(cut, 37) << run.out;
	EXPECT_EQ(summary_number(run.out, "clip pictures"), 75) << run.out;
	long long length = summary_number(run.out, "switch length");
	EXPECT_GE(length, 2300) << run.out;
	EXPECT_LE(length, 2800) << run.out;
	EXPECT_NE(run.out.find(fs::absolute(out / "contact-sheet.png").lexically_normal().string()),
		  std::string::npos)
	    << run.out;

	std::vector<csv_row> rows = read_labels(out / "frames.csv");
	std::vector<csv_row> during = switch_rows(rows);
	// 2.5 s at 60 fps; late renderings are still counted as frames.
	EXPECT_GE(during.size(), 140u);
	EXPECT_LE(during.size(), 165u);
	ASSERT_FALSE(during.empty());
	EXPECT_EQ(rows.front().scene, 'A');
	EXPECT_EQ(rows.back().scene, 'B');
	expect_frame_exact_labels(during, int(cut));

	std::set<int> pictures;
	for (const csv_row &r : during)
		if (r.picture > 0)
			pictures.insert(r.picture);
	// A busy machine skips pictures when it renders late, never most of them.
	EXPECT_GE(pictures.size(), 38u);
	EXPECT_LE(*pictures.rbegin(), 75);
	long long latency = summary_number(run.out, "first picture");
	EXPECT_GE(latency, 0) << run.out;
	EXPECT_LT(latency, 1000) << run.out;
	EXPECT_EQ(summary_number(run.out, "pictures drawn"), (long long)pictures.size());
	// Without a lagging host every picture is drawn, each in the frames it
	// is due (30 fps on 60: twice).
	if (run.out.find("lagged frames") == std::string::npos) {
		EXPECT_EQ(pictures.size(), 75u) << run.out;
		EXPECT_EQ(summary_number(run.out, "due picture"), 0) << run.out;
	}

	// The sheet samples the switch from its first frame to its last: scene
	// A before the cut, B after it.
	std::vector<csv_row> tiles = tile_rows(rows);
	ASSERT_EQ(tiles.size(), 16u);
	EXPECT_EQ(tiles.front().frame, during.front().frame);
	EXPECT_EQ(tiles.back().frame, during.back().frame);
	EXPECT_EQ(tiles.front().scene, 'A');
	EXPECT_EQ(tiles.back().scene, 'B');
	for (size_t i = 1; i < tiles.size(); i++)
		EXPECT_FALSE(tiles[i - 1].scene == 'B' && tiles[i].scene == 'A') << "tile " << i;

	rgb_picture sheet;
	ASSERT_TRUE(decode_png(out / "contact-sheet.png", &sheet));
	EXPECT_GT(sheet.width, 4 * 320);
	EXPECT_GT(sheet.height, 4 * 180);

	// The first tile is scene A before the clip comes in; the last tile
	// shows scene B left of the clip leaving on the right. Points inside
	// flat bars of the two built-in pictures.
	rgb_picture scene_a;
	rgb_picture scene_b;
	ASSERT_TRUE(decode_png(fs::path(QUORVEL_SAMPLE_DIR) / "scene-a.png", &scene_a));
	ASSERT_TRUE(decode_png(fs::path(QUORVEL_SAMPLE_DIR) / "scene-b.png", &scene_b));
	struct probe {
		const csv_row &tile;
		const rgb_picture &scene;
		double x, y;
	};
	for (const probe &p :
	     {probe{tiles.front(), scene_a, 0.93, 0.3}, probe{tiles.front(), scene_a, 0.21, 0.3},
	      probe{tiles.back(), scene_b, 0.05, 0.3}, probe{tiles.back(), scene_b, 0.3, 0.3}}) {
		const uint8_t *want = p.scene.at(0, 0, p.scene.width, p.scene.height, p.x, p.y);
		const uint8_t *got = sheet.at(p.tile.tile_x, p.tile.tile_y, 320, 180, p.x, p.y);
		EXPECT_TRUE(near_colour(got, want[0], want[1], want[2], 24))
		    << "tile of frame " << p.tile.frame << " at " << p.x << "," << p.y << ": got "
		    << int(got[0]) << "," << int(got[1]) << "," << int(got[2]) << " want "
		    << int(want[0]) << "," << int(want[1]) << "," << int(want[2]);
	}

	int width = 0;
	int height = 0;
	EXPECT_EQ(count_video_packets(out / "switch.mp4", &width, &height), (long long)rows.size());
	EXPECT_EQ(width, 1280);
	EXPECT_EQ(height, 720);
}

// Colour scenes: every frame file shows only the scene its label names, so
// labels and pictures are matched frame for frame.
TEST(preview_sample, frame_files_show_the_scene_their_label_names)
{
	scratch_dir dir;
	fs::path out = dir.path / "out";
	run_result run =
	    run_preview(with(colour_scenes, {"--cut-frame", "20", "--frames", "--size", "320x180",
					     "--fps", "30", "--out", out.string()}),
			dir.path);
	ASSERT_EQ(run.status, 0) << run.err;
	EXPECT_EQ(summary_number(run.out, "cut frame"), 20) << run.out;

	std::vector<csv_row> rows = read_labels(out / "frames.csv");
	ASSERT_GT(rows.size(), 60u);
	expect_frame_exact_labels(switch_rows(rows), 20);

	size_t files = 0;
	for (const fs::directory_entry &e : fs::directory_iterator(out / "frames"))
		files += e.path().extension() == ".png";
	EXPECT_EQ(files, rows.size());

	// Before the switch scene A fills the picture, after it scene B.
	rgb_picture first;
	rgb_picture last;
	ASSERT_TRUE(first_and_last_frames(out, rows.size(), &first, &last));
	EXPECT_EQ(first.width, 320);
	EXPECT_EQ(first.height, 180);
	for (double x : {0.05, 0.5, 0.95})
		for (double y : {0.05, 0.5, 0.95}) {
			EXPECT_TRUE(is_red(first.at(0, 0, 320, 180, x, y))) << x << "," << y;
			EXPECT_TRUE(is_blue(last.at(0, 0, 320, 180, x, y))) << x << "," << y;
		}

	bool saw_a = false;
	bool saw_b = false;
	for (const csv_row &r : rows) {
		char name[32];
		snprintf(name, sizeof(name), "frame-%04d.png", r.frame);
		rgb_picture frame;
		ASSERT_TRUE(decode_png(out / "frames" / name, &frame)) << name;
		int red = 0;
		int blue = 0;
		for (int x = 0; x < frame.width; x++) {
			red += is_red(frame.at(x, frame.height / 2));
			blue += is_blue(frame.at(x, frame.height / 2));
		}
		if (r.scene == 'A') {
			EXPECT_EQ(blue, 0) << name << " is labelled A";
		} else {
			EXPECT_EQ(red, 0) << name << " is labelled B";
		}
		saw_a |= red > 0;
		saw_b |= blue > 0;
	}
	EXPECT_TRUE(saw_a && saw_b);
}

// A cut frame past the clip's end is clamped by the module to its last
// picture but one; the preview reports and labels what the module uses.
TEST(preview_sample, reports_the_cut_frame_after_clamping)
{
	scratch_dir dir;
	fs::path out = dir.path / "out";
	run_result run =
	    run_preview(with(colour_scenes, {"--cut-frame", "1000", "--size", "320x180", "--fps",
					     "30", "--out", out.string()}),
			dir.path);
	ASSERT_EQ(run.status, 0) << run.err;
	EXPECT_EQ(summary_number(run.out, "cut frame"), 74) << run.out;
	expect_frame_exact_labels(switch_rows(read_labels(out / "frames.csv")), 74);
}

// A cut at a time: scene B from the first picture that starts then or
// later (the sample's picture 31 starts at 1000 ms, picture 30 at 966.7 ms).
TEST(preview_sample, cuts_at_a_time_in_milliseconds)
{
	scratch_dir dir;
	fs::path out = dir.path / "out";
	run_result run = run_preview(with(colour_scenes, {"--cut-ms", "990", "--size", "320x180",
							  "--fps", "30", "--out", out.string()}),
				     dir.path);
	ASSERT_EQ(run.status, 0) << run.err;
	EXPECT_EQ(summary_number(run.out, "cut time"), 990) << run.out;
	EXPECT_EQ(run.out.find("cut frame"), std::string::npos) << run.out;
	std::vector<csv_row> during = switch_rows(read_labels(out / "frames.csv"));
	expect_frame_exact_labels(during, 31);
	// The picture named is the first drawn over B, which a lagging host
	// may pass over.
	bool drawn = false;
	for (const csv_row &r : during)
		drawn |= r.picture == 31;
	if (drawn) {
		EXPECT_NE(run.out.find("scene B from picture 31\n"), std::string::npos) << run.out;
	}
}

// A clip with its track matte beside it: every frame that draws a picture
// is labelled M, and its frame file shows scene B left of where the matte
// picture of that picture puts its edge and scene A right of it (picture p,
// 1-based, has its edge at p / 25 of the width); the summary names the matte.
TEST(preview_sample, shows_the_track_matte_in_labels_and_frames)
{
	scratch_dir dir;
	fs::path out = dir.path / "out";
	run_result run =
	    run_preview(with(colour_scenes, {"--clip", fixtures::clip("matte_beside.webm"),
					     "--matte", "beside", "--frames", "--size", "320x180",
					     "--fps", "30", "--out", out.string()}),
			dir.path);
	ASSERT_EQ(run.status, 0) << run.err;
	EXPECT_NE(run.out.find("track matte     beside the clip in its file\n"), std::string::npos)
	    << run.out;

	int matte_frames = 0;
	for (const csv_row &r : switch_rows(read_labels(out / "frames.csv"))) {
		if (r.picture == 0)
			continue;
		SCOPED_TRACE(testing::Message() << "frame " << r.frame << " picture " << r.picture);
		EXPECT_EQ(r.scene, 'M');
		char name[32];
		snprintf(name, sizeof(name), "frame-%04d.png", r.frame);
		rgb_picture frame;
		ASSERT_TRUE(decode_png(out / "frames" / name, &frame)) << name;
		double edge = r.picture / 25.0;
		for (double x = 0.01; x < 1.0; x += 0.02) {
			if (std::abs(x - edge) < 0.03)
				continue;
			const uint8_t *p = frame.at(0, 0, 320, 180, x, 0.7);
			EXPECT_TRUE(x < edge ? is_blue(p) : is_red(p)) << "at " << x;
		}
		matte_frames++;
	}
	EXPECT_GE(matte_frames, 24);
}

// Preloaded, the sample's switch is the live one picture for picture: the
// summary says so, and every frame of the switch draws the same picture
// over the same scene.
TEST(preview_sample, a_preloaded_switch_draws_what_a_live_one_draws)
{
	scratch_dir dir;
	std::vector<std::vector<csv_row>> switches;
	for (bool preload : {false, true}) {
		fs::path out = dir.path / (preload ? "preloaded" : "live");
		std::vector<std::string> args = {"--cut-frame", "20", "--size", "320x180",
						 "--fps",       "30", "--out",  out.string()};
		if (preload)
			args.push_back("--preload");
		run_result run = run_preview(with(colour_scenes, args), dir.path);
		ASSERT_EQ(run.status, 0) << run.err;
		EXPECT_NE(run.out.find(preload ? "preloaded       yes" : "preloaded       no"),
			  std::string::npos)
		    << run.out;
		switches.push_back(switch_rows(read_labels(out / "frames.csv")));
		expect_frame_exact_labels(switches.back(), 20);
	}
	ASSERT_EQ(switches[0].size(), switches[1].size());
	for (size_t i = 0; i < switches[0].size(); i++) {
		EXPECT_EQ(switches[1][i].picture, switches[0][i].picture) << "frame " << i;
		EXPECT_EQ(switches[1][i].scene, switches[0][i].scene) << "frame " << i;
	}
}

// ---- without a usable clip ----

struct unusable_clip {
	const char *name;
	const char *content; // written to the clip file; null: no file at all
};

void PrintTo(const unusable_clip &clip, std::ostream *os)
{
	*os << clip.name;
}

class preview_placeholder : public ::testing::TestWithParam<unusable_clip> {};

TEST_P(preview_placeholder, renders_the_card_over_scene_b_for_three_seconds)
{
	scratch_dir dir;
	fs::path clip = dir.path / "clip.webm";
	if (GetParam().content)
		std::ofstream(clip) << GetParam().content;
	fs::path out = dir.path / "out";
	run_result run =
	    run_preview(with(colour_scenes, {"--clip", clip.string(), "--size", "320x180", "--fps",
					     "30", "--out", out.string()}),
			dir.path);
	EXPECT_EQ(run.status, 1);
	std::vector<std::string> lines = run.err_lines();
	ASSERT_EQ(lines.size(), 1u) << run.err;
	EXPECT_NE(lines[0].find(clip.string()), std::string::npos) << lines[0];
	EXPECT_NE(lines[0].find("placeholder"), std::string::npos) << lines[0];

	long long length = summary_number(run.out, "switch length");
	EXPECT_GE(length, 2850) << run.out;
	EXPECT_LE(length, 3300) << run.out;
	std::vector<csv_row> rows = read_labels(out / "frames.csv");
	std::vector<csv_row> during = switch_rows(rows);
	EXPECT_GE(during.size(), 84u);
	EXPECT_LE(during.size(), 100u);
	for (const csv_row &r : during) {
		EXPECT_EQ(r.scene, 'B') << "frame " << r.frame;
		EXPECT_EQ(r.picture, 0) << "frame " << r.frame;
	}

	// Every tile: scene B around the card, the dark card in the middle.
	rgb_picture sheet;
	ASSERT_TRUE(decode_png(out / "contact-sheet.png", &sheet));
	std::vector<csv_row> tiles = tile_rows(rows);
	ASSERT_EQ(tiles.size(), 16u);
	for (const csv_row &t : tiles) {
		EXPECT_TRUE(is_blue(sheet.at(t.tile_x, t.tile_y, 320, 180, 0.05, 0.05)))
		    << "tile of frame " << t.frame;
		const uint8_t *card = sheet.at(t.tile_x, t.tile_y, 320, 180, 0.5, 0.5);
		EXPECT_TRUE(card[0] < 90 && card[1] < 90 && card[2] < 110)
		    << "tile of frame " << t.frame << ": " << int(card[0]) << "," << int(card[1])
		    << "," << int(card[2]);
	}
	EXPECT_TRUE(fs::is_regular_file(out / "switch.mp4"));
}

INSTANTIATE_TEST_SUITE_P(clips, preview_placeholder,
			 ::testing::Values(unusable_clip{"missing", nullptr},
					   unusable_clip{"not_a_video", "this is no video\n"}),
			 [](const ::testing::TestParamInfo<unusable_clip> &info) {
				 return std::string(info.param.name);
			 });

// ---- every pixel, at awkward sizes ----

struct output_size {
	const char *name;
	int width;
	int height;
	int thumb_width; // thumbnails of rows no multiple of swscale's blocks
};

void PrintTo(const output_size &size, std::ostream *os)
{
	*os << size.name;
}

// How many pixels of the rectangle (x0, y0, w, h) fail is_colour.
int count_not(const rgb_picture &picture, int x0, int y0, int w, int h,
	      bool (*is_colour)(const uint8_t *))
{
	int wrong = 0;
	for (int y = y0; y < y0 + h; y++)
		for (int x = x0; x < x0 + w; x++)
			wrong += !is_colour(picture.at(x, y));
	return wrong;
}

// The same for the rectangle's outermost rows and columns only.
int count_border_not(const rgb_picture &picture, int x0, int y0, int w, int h,
		     bool (*is_colour)(const uint8_t *))
{
	return count_not(picture, x0, y0, w, 1, is_colour) +
	       count_not(picture, x0, y0 + h - 1, w, 1, is_colour) +
	       count_not(picture, x0, y0, 1, h, is_colour) +
	       count_not(picture, x0 + w - 1, y0, 1, h, is_colour);
}

class preview_sizes : public ::testing::TestWithParam<output_size> {};

// Without a clip the placeholder card sits in the middle of scene B: each
// frame file is wholly red before the switch and wholly blue after it,
// and each thumbnail on the sheet is blue to its last row and column.
TEST_P(preview_sizes, every_pixel_of_frames_and_thumbnails_is_written)
{
	const output_size size = GetParam();
	scratch_dir dir;
	fs::path out = dir.path / "out";
	std::string canvas = std::to_string(size.width) + "x" + std::to_string(size.height);
	run_result run = run_preview(
	    with(colour_scenes, {"--clip", (dir.path / "missing.webm").string(), "--size", canvas,
				 "--thumb-width", std::to_string(size.thumb_width), "--fps", "30",
				 "--frames", "--out", out.string()}),
	    dir.path);
	ASSERT_EQ(run.status, 1) << run.err;

	std::vector<csv_row> rows = read_labels(out / "frames.csv");
	ASSERT_GT(rows.size(), 2u);
	rgb_picture first;
	rgb_picture last;
	ASSERT_TRUE(first_and_last_frames(out, rows.size(), &first, &last));
	ASSERT_EQ(first.width, size.width);
	ASSERT_EQ(first.height, size.height);
	ASSERT_EQ(last.width, size.width);
	ASSERT_EQ(last.height, size.height);
	EXPECT_EQ(count_not(first, 0, 0, size.width, size.height, is_red), 0);
	EXPECT_EQ(count_not(last, 0, 0, size.width, size.height, is_blue), 0);

	rgb_picture sheet;
	ASSERT_TRUE(decode_png(out / "contact-sheet.png", &sheet));
	int thumb_height = int(std::lround(double(size.thumb_width) * size.height / size.width));
	std::vector<csv_row> tiles = tile_rows(rows);
	ASSERT_EQ(tiles.size(), 16u);
	for (const csv_row &t : tiles) {
		ASSERT_LE(t.tile_x + size.thumb_width, sheet.width);
		ASSERT_LE(t.tile_y + thumb_height, sheet.height);
		EXPECT_EQ(count_border_not(sheet, t.tile_x, t.tile_y, size.thumb_width,
					   thumb_height, is_blue),
			  0)
		    << "tile of frame " << t.frame;
	}
}

INSTANTIATE_TEST_SUITE_P(sizes, preview_sizes,
			 ::testing::Values(output_size{"canvas_180x100", 180, 100, 180},
					   output_size{"thumb_426x240", 1280, 720, 426},
					   output_size{"thumb_854x480", 1280, 720, 854},
					   output_size{"thumb_1001x563", 1280, 720, 1001}),
			 [](const ::testing::TestParamInfo<output_size> &info) {
				 return std::string(info.param.name);
			 });

// ---- bad input ----

struct bad_input {
	const char *name;
	std::vector<std::string> args;
	const char *message;
};

void PrintTo(const bad_input &input, std::ostream *os)
{
	*os << input.name;
}

class preview_bad_input : public ::testing::TestWithParam<bad_input> {};

// Refused with one clear line (and the usage line for a malformed command
// line) before anything is rendered: the output folder stays untouched.
TEST_P(preview_bad_input, exits_2_with_its_message)
{
	scratch_dir dir;
	fs::path out = dir.path / "out";
	std::ofstream(dir.path / "plain-file") << "x";
	std::vector<std::string> args;
	for (std::string a : GetParam().args) {
		// Placeholders for paths inside this test's folder.
		if (a == "@FILE_CHILD")
			a = (dir.path / "plain-file" / "out").string();
		args.push_back(a);
	}
	// The folder comes first, so that a case can end with an option that
	// lacks its value; a case's own --out comes later and wins.
	args.insert(args.begin(), {"--out", out.string()});

	run_result run = run_preview(args, dir.path);
	EXPECT_EQ(run.status, 2) << run.out << run.err;
	std::vector<std::string> lines = run.err_lines();
	ASSERT_FALSE(lines.empty());
	EXPECT_LE(lines.size(), 2u) << run.err;
	EXPECT_EQ(lines[0].rfind("quorvel-preview: ", 0), 0u) << lines[0];
	EXPECT_NE(lines[0].find(GetParam().message), std::string::npos) << lines[0];
	if (lines.size() == 2) {
		EXPECT_EQ(lines[1].rfind("usage: ", 0), 0u) << lines[1];
	}
	EXPECT_EQ(run.out, "");
	EXPECT_FALSE(fs::exists(out)) << "output written for bad input";
}

INSTANTIATE_TEST_SUITE_P(
    cases, preview_bad_input,
    ::testing::Values(
	bad_input{"unknown_option", {"--frobnicate"}, "unknown option '--frobnicate'"},
	bad_input{"size_zero", {"--size", "0x0"}, "--size"},
	bad_input{"size_too_tall", {"--size", "5x100000"}, "--size"},
	bad_input{"size_not_a_size", {"--size", "abc"}, "--size"},
	bad_input{"size_negative", {"--size", "-640x360"}, "--size"},
	bad_input{"size_not_renderable", {"--size", "333x111"}, "multiple of 4"},
	bad_input{"fps_zero", {"--fps", "0"}, "--fps"},
	bad_input{"fps_too_high", {"--fps", "1000"}, "--fps"},
	bad_input{"cut_frame_not_a_number", {"--cut-frame", "abc"}, "--cut-frame"},
	bad_input{"cut_ms_negative", {"--cut-ms", "-5"}, "--cut-ms"},
	bad_input{"cut_frame_and_cut_ms",
		  {"--cut-frame", "3", "--cut-ms", "100"},
		  "--cut-frame or --cut-ms"},
	bad_input{"option_without_value", {"--clip"}, "needs a value"},
	bad_input{"matte_unknown", {"--matte", "above"}, "--matte needs one of off, beside, below"},
	bad_input{"matte_and_matte_file",
		  {"--matte", "beside", "--matte-file", "/nonexistent"},
		  "--matte or --matte-file"},
	bad_input{"matte_file_missing", {"--matte-file", "/nonexistent/matte.mp4"}, "matte file"},
	bad_input{"scene_neither_colour_nor_file", {"--scene-a", "#12345"}, "scene A"},
	bad_input{"module_folder_missing", {"--module", "/nonexistent"}, "module not found"},
	bad_input{"output_folder_unwritable", {"--out", "@FILE_CHILD"}, "output folder"}),
    [](const ::testing::TestParamInfo<bad_input> &info) { return std::string(info.param.name); });

TEST(preview_help, prints_usage_and_options)
{
	scratch_dir dir;
	run_result run = run_preview({"--help"}, dir.path);
	EXPECT_EQ(run.status, 0);
	EXPECT_EQ(run.out.rfind("usage: quorvel-preview", 0), 0u) << run.out;
	for (const char *option :
	     {"--clip", "--cut-frame", "--cut-ms", "--scene-a", "--scene-b", "--size", "--fps",
	      "--out", "--frames", "--no-hw-decode", "--module", "--matte", "--matte-file",
	      "--matte-invert", "--preload"})
		EXPECT_NE(run.out.find(option), std::string::npos) << option;
	EXPECT_EQ(run.err, "");
}

} // namespace
