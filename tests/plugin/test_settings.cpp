// Settings beside the clip path in the real host: the cut point as a time,
// settings saved before the newer options, the missing-files report with
// relinking, the property sheet's texts from the locale files, and the
// sheet's path callback, which never waits for the clip's count.

#include "clip-watch.h"
#include "quorvel-settings.h"

#include <obs-missing-files.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>

namespace {

using namespace std::chrono_literals;
using clip_watch::expect_frame_exact_run;

// 24 pictures at 30 fps: picture k (1-based) starts at (k - 1) * 33.3 ms and
// the clip ends at 800 ms.
constexpr const char *index_clip = "index_vp9_alpha.webm";
constexpr int index_pictures = 24;

class settings_test : public clip_watch::watching_test {
      protected:
	std::string setting_string(obs_source_t *t, const char *key)
	{
		OBSDataAutoRelease settings = obs_source_get_settings(t);
		return obs_data_get_string(settings, key);
	}
};

struct time_case {
	long long time_ms;
	int first_b; // the picture (1-based) at which scene B first shows; 25: never
};

// Picture 1 starts at 0; a time just after a picture's start goes to the
// next one, a start exactly on the time is taken; inside the last picture
// (from 766.7 ms) and past the end no picture starts, and B never shows
// under the clip.
constexpr time_case time_cases[] = {
    {0, 1}, {1, 2}, {366, 12}, {400, 13}, {766, 24}, {767, 25}, {780, 25}, {800, 25}, {801, 25},
};

// The scene under the clip is B from the first picture starting at or after
// the time on; the picture setting is neither used nor rewritten.
TEST_F(settings_test, cut_at_a_time_falls_on_the_first_picture_starting_then)
{
	for (time_case c : time_cases) {
		SCOPED_TRACE(testing::Message() << c.time_ms << " ms");
		OBSDataAutoRelease settings = obs_data_create();
		obs_data_set_string(settings, clip_path_key, fixtures::clip(index_clip).c_str());
		obs_data_set_int(settings, cut_frame_key, 5);
		obs_data_set_bool(settings, hw_decode_key, false);
		obs_data_set_string(settings, cut_mode_key, cut_mode_time);
		obs_data_set_int(settings, cut_time_key, c.time_ms);
		obs_source_t *t = make_transition_with(settings);
		ASSERT_NE(t, nullptr);
		ASSERT_EQ(setting_int(t, frame_count_key), index_pictures);
		EXPECT_EQ(setting_int(t, cut_frame_key), 5);
		ASSERT_TRUE(wait_until_ready(t));
		begin_manual_switch(t);
		expect_frame_exact_run(run_at(t, 0.0f), index_pictures, c.first_b);
		release_transition(t);
	}
}

// Switching the mode back to the picture takes up the picture setting again.
TEST_F(settings_test, picture_mode_after_time_mode_uses_the_cut_frame)
{
	OBSDataAutoRelease settings = obs_data_create();
	obs_data_set_string(settings, clip_path_key, fixtures::clip(index_clip).c_str());
	obs_data_set_int(settings, cut_frame_key, 7);
	obs_data_set_bool(settings, hw_decode_key, false);
	obs_data_set_string(settings, cut_mode_key, cut_mode_time);
	obs_data_set_int(settings, cut_time_key, 500);
	obs_source_t *t = make_transition_with(settings);
	ASSERT_NE(t, nullptr);
	host->set_transition_source(t, scene_a);
	host->set_output(t);

	OBSDataAutoRelease change = obs_data_create();
	obs_data_set_string(change, cut_mode_key, cut_mode_picture);
	obs_source_update(t, change);
	// The host applies a video source's update in its next tick.
	quorvel_host::captured_frame f;
	ASSERT_TRUE(host->next_frame(&f, 10s));
	ASSERT_TRUE(wait_until_ready(t));
	ASSERT_TRUE(host->start_transition(t, scene_b, true, 1000));
	expect_frame_exact_run(run_at(t, 0.0f), index_pictures, 7);
}

// A scene collection saved before the cut mode existed: its settings load
// with the new options at their defaults, nothing is added to what is
// saved, and the cut is frame-exact at the saved picture.
TEST_F(settings_test, settings_saved_before_the_new_options_behave_as_before)
{
	std::string clip = fixtures::clip(index_clip);
	std::string json = "{\"quorvelPath\": \"" + clip +
			   "\", \"cutFrame\": 12, \"numberOfFrames\": 24, \"hw_decode\": false, "
			   "\"prevPath\": \"" +
			   clip + "\", \"validInput\": false}";
	OBSDataAutoRelease saved = obs_data_create_from_json(json.c_str());
	ASSERT_NE(saved.Get(), nullptr);
	obs_source_t *t = make_transition_with(saved);
	ASSERT_NE(t, nullptr);

	OBSDataAutoRelease settings = obs_source_get_settings(t);
	EXPECT_EQ(std::string(obs_data_get_string(settings, cut_mode_key)), cut_mode_picture);
	EXPECT_EQ(obs_data_get_int(settings, cut_time_key), 0);
	EXPECT_EQ(std::string(obs_data_get_string(settings, matte_layout_key)), "off");
	EXPECT_FALSE(obs_data_get_bool(settings, matte_invert_key));
	for (const char *key :
	     {cut_mode_key, cut_time_key, matte_layout_key, matte_path_key, matte_invert_key})
		EXPECT_FALSE(obs_data_has_user_value(settings, key)) << key;
	EXPECT_EQ(obs_data_get_int(settings, cut_frame_key), 12);

	ASSERT_TRUE(wait_until_ready(t));
	begin_manual_switch(t);
	expect_frame_exact_run(run_at(t, 0.0f), index_pictures, 12);
}

struct missing_report {
	size_t count = 0;
	std::string path;
	std::string source_name;
};

static missing_report missing_files_of(obs_source_t *t, const char *relink_to = nullptr)
{
	missing_report report;
	obs_missing_files_t *files = obs_source_get_missing_files(t);
	report.count = obs_missing_files_count(files);
	if (report.count) {
		obs_missing_file_t *file = obs_missing_files_get_file(files, 0);
		report.path = obs_missing_file_get_path(file);
		report.source_name = obs_missing_file_get_source_name(file);
		if (relink_to)
			obs_missing_file_issue_callback(file, relink_to);
	}
	obs_missing_files_destroy(files);
	return report;
}

// A clip moved away since the settings were saved is listed by the host's
// missing-files query, keeping its cut frame meanwhile; relinking it loads
// the clip from its new place with that cut.
TEST_F(settings_test, moved_clip_is_reported_missing_and_relinked)
{
	std::string dir = fixtures::temp_dir();
	std::string before = dir + "/clip-before-move.webm";
	std::string after = dir + "/clip-after-move.webm";
	std::filesystem::copy_file(fixtures::clip(index_clip), before,
				   std::filesystem::copy_options::overwrite_existing);

	obs_source_t *present = make_transition(before);
	obs_source_t *empty = make_transition("");
	ASSERT_TRUE(present && empty);
	EXPECT_EQ(missing_files_of(present).count, 0u);
	EXPECT_EQ(missing_files_of(empty).count, 0u);
	release_transition(present);
	release_transition(empty);

	std::filesystem::rename(before, after);
	obs_source_t *t = make_transition(before, 4);
	ASSERT_NE(t, nullptr);
	EXPECT_EQ(setting_int(t, frame_count_key), 1);
	EXPECT_EQ(setting_int(t, cut_frame_key), 4);
	missing_report report = missing_files_of(t, after.c_str());
	ASSERT_EQ(report.count, 1u);
	EXPECT_EQ(report.path, before);
	EXPECT_EQ(report.source_name, "quorvel");
	EXPECT_EQ(setting_string(t, clip_path_key), after);

	host->set_transition_source(t, scene_a);
	host->set_output(t);
	// The host applies the update in its next tick.
	quorvel_host::captured_frame f;
	ASSERT_TRUE(host->next_frame(&f, 10s));
	ASSERT_TRUE(wait_until_ready(t));
	EXPECT_EQ(setting_int(t, frame_count_key), index_pictures);
	EXPECT_EQ(setting_int(t, cut_frame_key), 4);
	EXPECT_EQ(missing_files_of(t).count, 0u);
	ASSERT_TRUE(host->start_transition(t, scene_b, true, 1000));
	expect_frame_exact_run(run_at(t, 0.0f), index_pictures, 4);
}

// A separate matte file moved away is listed too (beside its clip, which
// is there), and relinking it writes the matte's path, not the clip's.
TEST_F(settings_test, moved_matte_file_is_reported_missing_and_relinked)
{
	std::string gone = fixtures::temp_dir() + "/matte-moved-away.mp4";
	std::string matte = fixtures::clip("matte_wipe.mp4");
	OBSDataAutoRelease settings = obs_data_create();
	obs_data_set_string(settings, clip_path_key, fixtures::clip(index_clip).c_str());
	obs_data_set_string(settings, matte_layout_key, "file");
	obs_data_set_string(settings, matte_path_key, gone.c_str());
	obs_source_t *t = make_transition_with(settings);
	ASSERT_NE(t, nullptr);
	missing_report report = missing_files_of(t, matte.c_str());
	ASSERT_EQ(report.count, 1u);
	EXPECT_EQ(report.path, gone);
	EXPECT_EQ(setting_string(t, matte_path_key), matte);
	EXPECT_EQ(setting_string(t, clip_path_key), fixtures::clip(index_clip));
	EXPECT_EQ(missing_files_of(t).count, 0u);

	// A missing matte path matters only while the matte is a file.
	obs_data_set_string(settings, matte_layout_key, "beside");
	obs_source_t *beside = make_transition_with(settings);
	ASSERT_NE(beside, nullptr);
	EXPECT_EQ(missing_files_of(beside).count, 0u);
}

struct label_case {
	const char *property;
	const char *english;
	const char *german;
};

constexpr label_case sheet_labels[] = {
    {clip_path_key, "Path to quorvel video", "Pfad zum Quorvel-Video"},
    {hw_decode_key, "Use hardware decoding when available",
     "Hardware-Dekodierung verwenden, wenn verfügbar"},
    {cut_group_key, "Cut point", "Schnittpunkt"},
    {cut_mode_key, "Cut at", "Schnitt bei"},
    {cut_frame_key, "Transition at frame", "Übergang bei Bild"},
    {cut_time_key, "Transition at time", "Übergang bei Zeit"},
    {matte_group_key, "Track matte", "Spurmaske"},
    {matte_layout_key, "Track matte from", "Quelle der Spurmaske"},
    {matte_path_key, "Track matte file", "Datei der Spurmaske"},
    {matte_invert_key, "Invert the track matte", "Spurmaske umkehren"},
};

struct layout_case {
	const char *value; // stored in the settings
	const char *english;
	const char *german;
	bool matte_file; // the matte file's picker shows
	bool invert;     // the inversion shows
};

// The track matte's choices in the sheet's order. Saved scene collections
// hold the first four values; the last was added after them.
constexpr layout_case matte_layouts[] = {
    {"off", "Off", "Aus", false, false},
    {"beside", "The clip's file, beside the clip (clip left, matte right)",
     "In der Datei des Clips, neben dem Clip (Clip links, Maske rechts)", false, true},
    {"below", "The clip's file, below the clip (clip top, matte bottom)",
     "In der Datei des Clips, unter dem Clip (Clip oben, Maske unten)", false, true},
    {"file", "A separate file", "Eine eigene Datei", true, true},
    {"mask", "The clip's file is the matte alone (mask only)",
     "Die Datei des Clips ist allein die Maske (nur Maske)", false, true},
};

// Every label of the sheet in English and in German (a key missing from a
// locale file would show as the key itself), the cut mode's choices, and
// the file picker's filter.
TEST_F(settings_test, property_sheet_texts_come_from_the_locale)
{
	obs_source_t *t = make_transition("");
	for (bool german : {false, true}) {
		SCOPED_TRACE(german ? "de-DE" : "en-US");
		obs_set_locale(german ? "de-DE" : "en-US");
		obs_properties_t *props = obs_source_properties(t);
		ASSERT_NE(props, nullptr);
		for (const label_case &c : sheet_labels) {
			obs_property_t *p = obs_properties_get(props, c.property);
			ASSERT_NE(p, nullptr) << c.property;
			EXPECT_EQ(std::string(obs_property_description(p)),
				  german ? c.german : c.english);
		}
		obs_property_t *mode = obs_properties_get(props, cut_mode_key);
		ASSERT_EQ(obs_property_list_item_count(mode), 2u);
		EXPECT_EQ(std::string(obs_property_list_item_string(mode, 0)), cut_mode_picture);
		EXPECT_EQ(std::string(obs_property_list_item_string(mode, 1)), cut_mode_time);
		EXPECT_EQ(std::string(obs_property_list_item_name(mode, 0)),
			  german ? "Bild" : "Picture");
		EXPECT_EQ(std::string(obs_property_list_item_name(mode, 1)),
			  german ? "Zeit" : "Time");
		obs_property_t *layout = obs_properties_get(props, matte_layout_key);
		ASSERT_EQ(obs_property_list_item_count(layout), std::size(matte_layouts));
		for (size_t i = 0; i < std::size(matte_layouts); i++) {
			const layout_case &c = matte_layouts[i];
			EXPECT_EQ(std::string(obs_property_list_item_string(layout, i)), c.value);
			EXPECT_EQ(std::string(obs_property_list_item_name(layout, i)),
				  german ? c.german : c.english);
		}
		for (const char *name : {cut_mode_key, cut_time_key, matte_layout_key}) {
			const char *tip =
			    obs_property_long_description(obs_properties_get(props, name));
			ASSERT_NE(tip, nullptr) << name;
			EXPECT_EQ(std::string(tip).find(".Description"), std::string::npos) << tip;
		}
		std::string patterns = " (*.webm *.mov *.mp4 *.mkv *.avi *.gif *.m4v *.mpg *.mpeg "
				       "*.flv *.ts *.wmv *.ogv);;";
		EXPECT_EQ(
		    std::string(obs_property_path_filter(obs_properties_get(props, clip_path_key))),
		    german ? "Videodateien" + patterns + "Alle Dateien (*.*)"
			   : "Video files" + patterns + "All files (*.*)");
		obs_properties_destroy(props);
	}
	obs_set_locale("en-US");
}

// The cut mode shows the picture slider or the time field, never both.
TEST_F(settings_test, cut_mode_shows_its_own_field)
{
	obs_source_t *t = make_transition("");
	obs_properties_t *props = obs_source_properties(t);
	ASSERT_NE(props, nullptr);
	obs_property_t *frame = obs_properties_get(props, cut_frame_key);
	obs_property_t *ms = obs_properties_get(props, cut_time_key);
	ASSERT_TRUE(frame && ms);
	OBSDataAutoRelease settings = obs_data_create();
	for (const char *mode : {cut_mode_time, cut_mode_picture, cut_mode_time}) {
		SCOPED_TRACE(mode);
		obs_data_set_string(settings, cut_mode_key, mode);
		obs_properties_apply_settings(props, settings);
		bool time = std::string(mode) == cut_mode_time;
		EXPECT_EQ(obs_property_visible(frame), !time);
		EXPECT_EQ(obs_property_visible(ms), time);
	}
	obs_properties_destroy(props);
}

// Each stored track matte choice reads back as its own layout: the sheet
// shows the matte file's picker only for a separate file, and the inversion
// for every layout but off (a value read as off would hide it).
TEST_F(settings_test, each_track_matte_choice_reads_as_its_layout)
{
	obs_source_t *t = make_transition("");
	obs_properties_t *props = obs_source_properties(t);
	ASSERT_NE(props, nullptr);
	obs_property_t *path = obs_properties_get(props, matte_path_key);
	obs_property_t *invert = obs_properties_get(props, matte_invert_key);
	ASSERT_TRUE(path && invert);
	// After each choice, one that shows what it hides.
	const layout_case *order[] = {&matte_layouts[3], &matte_layouts[0], &matte_layouts[1],
				      &matte_layouts[3], &matte_layouts[4], &matte_layouts[0],
				      &matte_layouts[2], &matte_layouts[4]};
	OBSDataAutoRelease settings = obs_data_create();
	for (const layout_case *c : order) {
		SCOPED_TRACE(c->value);
		obs_data_set_string(settings, matte_layout_key, c->value);
		obs_properties_apply_settings(props, settings);
		EXPECT_EQ(obs_property_visible(path), c->matte_file);
		EXPECT_EQ(obs_property_visible(invert), c->invert);
	}
	obs_properties_destroy(props);
}

// A sheet owned by the test.
using sheet_ptr = std::unique_ptr<obs_properties_t, decltype(&obs_properties_destroy)>;

sheet_ptr sheet_of(obs_source_t *t)
{
	return sheet_ptr(obs_source_properties(t), obs_properties_destroy);
}

// The source's requests to refresh its open sheets (what the host's
// properties window waits for).
class sheet_refreshes {
      public:
	explicit sheet_refreshes(obs_source_t *t) : source(t)
	{
		signal_handler_connect(obs_source_get_signal_handler(source), "update_properties",
				       on_refresh, this);
	}
	~sheet_refreshes()
	{
		signal_handler_disconnect(obs_source_get_signal_handler(source),
					  "update_properties", on_refresh, this);
	}
	int count()
	{
		std::lock_guard lock(mutex);
		return refreshes;
	}
	// Waits until more than seen refreshes were asked for.
	bool wait_beyond(int seen, std::chrono::seconds limit = 120s)
	{
		std::unique_lock lock(mutex);
		return cond.wait_for(lock, limit, [&] { return refreshes > seen; });
	}

      private:
	static void on_refresh(void *data, calldata_t *)
	{
		auto *self = static_cast<sheet_refreshes *>(data);
		std::lock_guard lock(self->mutex);
		self->refreshes++;
		self->cond.notify_all();
	}
	obs_source_t *source;
	std::mutex mutex;
	std::condition_variable cond;
	int refreshes = 0; // guarded by mutex
};

// A minute of 1080p at 60 fps (3600 pictures), made once per process: long
// enough that counting it takes seconds.
constexpr int long_clip_pictures = 3600;

const std::string &long_clip()
{
	static const std::string path = [] {
		std::string file = fixtures::temp_dir() + "/minute-1080p60.mp4";
		std::string command =
		    "ffmpeg -nostdin -v error -y -f lavfi -i "
		    "testsrc2=size=1920x1080:rate=60 -frames:v 3600 -c:v "
		    "libx264 -preset ultrafast -crf 45 -g 600 -pix_fmt yuv420p '" +
		    file + "'";
		return std::system(command.c_str()) == 0 ? file : std::string();
	}();
	return path;
}

std::string note_of(obs_properties_t *props)
{
	obs_property_t *note = obs_properties_get(props, clip_note_property);
	return note && obs_property_visible(note) ? obs_property_description(note) : "";
}

class sheet_test : public settings_test {
      protected:
	// Picks path in t's sheet as the user does, timing the callback.
	std::chrono::microseconds pick(obs_properties_t *props, obs_data_t *settings,
				       const std::string &path)
	{
		obs_data_set_string(settings, clip_path_key, path.c_str());
		obs_property_t *picker = obs_properties_get(props, clip_path_key);
		auto start = std::chrono::steady_clock::now();
		EXPECT_TRUE(obs_property_modified(picker, settings));
		return std::chrono::duration_cast<std::chrono::microseconds>(
		    std::chrono::steady_clock::now() - start);
	}
	// What the host does when asked to refresh: a new sheet that takes up
	// the settings (every modified callback runs).
	sheet_ptr refreshed(obs_source_t *t, obs_data_t *settings)
	{
		sheet_ptr props = sheet_of(t);
		obs_properties_apply_settings(props.get(), settings);
		return props;
	}
};

// Picking a minute-long clip returns at once with the slider shown but held
// and a note; the range follows once the worker has counted the clip.
TEST_F(sheet_test, path_callback_never_waits_for_the_count)
{
	ASSERT_FALSE(long_clip().empty()) << "ffmpeg could not make the minute-long clip";
	obs_source_t *t = make_transition("");
	ASSERT_NE(t, nullptr);
	sheet_refreshes refreshes(t);
	OBSDataAutoRelease settings = obs_source_get_settings(t);
	sheet_ptr props = sheet_of(t);

	auto took = pick(props.get(), settings, long_clip());
	std::printf("path callback on a %d-picture 1080p clip returned in %.3f ms\n",
		    long_clip_pictures, took.count() / 1000.0);
	EXPECT_LT(took, 50ms);
	obs_property_t *slider = obs_properties_get(props.get(), cut_frame_key);
	ASSERT_NE(slider, nullptr);
	EXPECT_TRUE(obs_property_visible(slider));
	EXPECT_FALSE(obs_property_enabled(slider));
	EXPECT_EQ(note_of(props.get()), "Counting the clip's pictures…");

	ASSERT_TRUE(refreshes.wait_beyond(0));
	sheet_ptr after = refreshed(t, settings);
	slider = obs_properties_get(after.get(), cut_frame_key);
	EXPECT_EQ(obs_property_int_max(slider), long_clip_pictures);
	EXPECT_TRUE(obs_property_enabled(slider));
	EXPECT_EQ(note_of(after.get()), "");
	EXPECT_EQ(setting_string(t, probed_path_key), long_clip());
	EXPECT_EQ(setting_int(t, frame_count_key), long_clip_pictures);
	EXPECT_EQ(refreshes.count(), 1);
}

// A clip picked, the same path again (its range from "numberOfFrames",
// nothing counted), and no path at all (nothing opened or logged).
TEST_F(sheet_test, sheet_follows_the_clip_once_counted)
{
	obs_source_t *t = make_transition("");
	sheet_refreshes refreshes(t);
	OBSDataAutoRelease settings = obs_data_create();
	sheet_ptr props = sheet_of(t);
	std::string clip = fixtures::clip("ten_frames.mp4");

	pick(props.get(), settings, clip);
	ASSERT_TRUE(refreshes.wait_beyond(0));
	sheet_ptr counted = refreshed(t, settings);
	EXPECT_EQ(obs_property_int_max(obs_properties_get(counted.get(), cut_frame_key)), 10);
	EXPECT_EQ(obs_data_get_string(settings, probed_path_key), clip);

	obs_data_set_int(settings, frame_count_key, 77);
	host->clear_logs();
	sheet_ptr again = refreshed(t, settings);
	EXPECT_EQ(obs_property_int_max(obs_properties_get(again.get(), cut_frame_key)), 77);

	pick(again.get(), settings, "");
	EXPECT_EQ(obs_property_int_max(obs_properties_get(again.get(), cut_frame_key)), 1);
	EXPECT_EQ(obs_data_get_string(settings, probed_path_key), std::string(""));
	EXPECT_EQ(note_of(again.get()), "");
	EXPECT_EQ(host->count_logs("quorvel video"), 0u);
	EXPECT_EQ(refreshes.count(), 1);
}

// A sheet that lacks the slider gets one at once, its range once counted.
TEST_F(sheet_test, sheet_without_the_slider_gets_one)
{
	obs_source_t *t = make_transition("");
	sheet_refreshes refreshes(t);
	sheet_ptr props = sheet_of(t);
	OBSDataAutoRelease settings = obs_data_create();
	std::string label =
	    obs_property_description(obs_properties_get(props.get(), cut_frame_key));
	obs_properties_remove_by_name(props.get(), cut_frame_key);
	ASSERT_EQ(obs_properties_get(props.get(), cut_frame_key), nullptr);

	pick(props.get(), settings, fixtures::clip("ten_frames.mp4"));
	obs_property_t *cut = obs_properties_get(props.get(), cut_frame_key);
	ASSERT_NE(cut, nullptr);
	EXPECT_EQ(obs_property_description(cut), label)
	    << "the slider put back is labelled as before";
	EXPECT_EQ(obs_property_int_type(cut), OBS_NUMBER_SLIDER);
	ASSERT_TRUE(refreshes.wait_beyond(0));
	pick(props.get(), settings, fixtures::clip("ten_frames.mp4"));
	EXPECT_EQ(obs_property_int_max(cut), 10);
}

struct note_case {
	const char *label;
	std::string path;
	std::string note; // how the note begins, in English and in German
	std::string german;
};

// A clip that cannot be used says why in the sheet, not only in the log.
TEST_F(sheet_test, unusable_clip_shows_why_in_the_sheet)
{
	std::string missing = fixtures::temp_dir() + "/not-there.mp4";
	const note_case cases[] = {
	    {"missing", missing,
	     "This clip cannot be read: the file does not open (No such file or directory)",
	     "Dieser Clip kann nicht gelesen werden: die Datei lässt sich nicht öffnen ("},
	    {"text", fixtures::clip("text.mp4"),
	     "This clip cannot be read: ", "Dieser Clip kann nicht gelesen werden: "},
	    {"audio only", fixtures::clip("audio_only.m4a"),
	     "This clip cannot be read: it has no video stream",
	     "Dieser Clip kann nicht gelesen werden: er hat keine Videospur"},
	    {"one picture", fixtures::clip("one_frame.mp4"),
	     "This clip has fewer than two pictures: the placeholder is shown instead.",
	     "Dieser Clip hat weniger als zwei Bilder"},
	};
	for (const note_case &c : cases) {
		SCOPED_TRACE(c.label);
		obs_source_t *t = make_transition("");
		sheet_refreshes refreshes(t);
		OBSDataAutoRelease settings = obs_data_create();
		sheet_ptr props = sheet_of(t);
		pick(props.get(), settings, c.path);
		ASSERT_TRUE(refreshes.wait_beyond(0));
		for (bool german : {false, true}) {
			obs_set_locale(german ? "de-DE" : "en-US");
			sheet_ptr after = refreshed(t, settings);
			EXPECT_EQ(note_of(after.get()).rfind(german ? c.german : c.note, 0), 0u)
			    << note_of(after.get());
			EXPECT_EQ(
			    obs_property_int_max(obs_properties_get(after.get(), cut_frame_key)),
			    1);
		}
		obs_set_locale("en-US");
		release_transition(t);
	}
}

// Destroying the transition while it counts neither hangs nor crashes, and
// the count given up is not taken for the clip's.
TEST_F(sheet_test, destroy_while_counting_is_safe)
{
	ASSERT_FALSE(long_clip().empty()) << "ffmpeg could not make the minute-long clip";
	// A path of its own (per run: tests may repeat), so that no earlier
	// count of the clip is cached.
	static int run = 0;
	std::string link = fixtures::temp_dir() + "/minute-destroyed-while-counting-" +
			   std::to_string(++run) + ".mp4";
	std::filesystem::create_hard_link(long_clip(), link);

	obs_source_t *t = make_transition("");
	OBSDataAutoRelease settings = obs_data_create();
	{
		sheet_refreshes refreshes(t);
		sheet_ptr props = sheet_of(t);
		pick(props.get(), settings, link);
		ASSERT_EQ(refreshes.count(), 0);
	}
	auto start = std::chrono::steady_clock::now();
	release_transition(t);
	// The host destroys sources on a task thread of its own.
	obs_wait_for_destroy_queue();
	auto took = std::chrono::duration_cast<std::chrono::microseconds>(
	    std::chrono::steady_clock::now() - start);
	std::printf("destroy while counting returned in %.3f ms\n", took.count() / 1000.0);
	EXPECT_LT(took, 2s) << "destroy waited for the count";

	obs_source_t *again = make_transition("");
	sheet_refreshes refreshes(again);
	sheet_ptr props = sheet_of(again);
	OBSDataAutoRelease fresh = obs_data_create();
	pick(props.get(), fresh, link);
	ASSERT_TRUE(refreshes.wait_beyond(0));
	sheet_ptr after = refreshed(again, fresh);
	EXPECT_EQ(obs_property_int_max(obs_properties_get(after.get(), cut_frame_key)),
		  long_clip_pictures);
}

} // namespace
