// Settings beside the clip path in the real host: the cut point as a time,
// settings saved before the newer options, the missing-files report with
// relinking, and the property sheet's texts from the locale files.

#include "clip-watch.h"

#include <obs-missing-files.h>

#include <filesystem>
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
		ASSERT_EQ(obs_property_list_item_count(layout), 4u);
		const char *const layouts[] = {"off", "beside", "below", "file"};
		for (size_t i = 0; i < 4; i++) {
			EXPECT_EQ(std::string(obs_property_list_item_string(layout, i)),
				  layouts[i]);
			EXPECT_EQ(
			    std::string(obs_property_list_item_name(layout, i)).find("Matte."),
			    std::string::npos);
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

} // namespace
