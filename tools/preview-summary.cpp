#include "preview-summary.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace {

std::string rate_text(int num, int den)
{
	char text[32];
	if (den == 1)
		snprintf(text, sizeof(text), "%d", num);
	else
		snprintf(text, sizeof(text), "%.3f", den > 0 ? double(num) / den : 0.0);
	return text;
}

std::string absolute_text(const std::string &path)
{
	std::error_code ec;
	fs::path abs = fs::absolute(path, ec);
	return ec ? path : abs.lexically_normal().string();
}

// Pictures drawn against the run's timeline: every picture due is drawn in
// the frames it is due; a clip faster than the output passes some over by
// design; a machine too slow for the clip draws some frames late.
void print_pictures(const summary_facts &f)
{
	long long frame_count = f.frame_count;
	long long drawn = (long long)f.run->pictures.size();
	long long twice = 0;
	for (const auto &[picture, frames] : f.run->frames_of)
		twice += frames >= 2;
	// Passed over by design: due in no frame of the run's timeline (a clip
	// faster than the output), whether or not the host rendered each frame.
	long long by_design = 0;
	double clip_fps = f.clip->fps();
	double fps = double(f.options->fps);
	if (clip_fps > fps)
		by_design =
		    frame_count - (long long)std::ceil(double(frame_count) * fps / clip_fps);
	// The rest that were never drawn were due only in frames the host
	// did not render in time.
	long long lagged_over = frame_count - drawn - by_design;
	printf("  pictures drawn  %lld of %lld (%lld drawn twice or more, %lld passed over by "
	       "design, %lld only due in lagged frames)\n",
	       drawn, frame_count, twice, by_design, lagged_over > 0 ? lagged_over : 0);
	printf("  due picture     %d frames away from it, %d of them late\n", f.run->off_frames,
	       f.run->late_frames);
}

// The cut as asked for; a cut at a time names the picture where scene B
// was first drawn under the clip.
void print_cut(const summary_facts &f)
{
	if (!f.options->cut_ms_given) {
		printf("  cut frame       %lld\n", f.cut_frame);
		return;
	}
	printf("  cut time        %lld ms, ", f.options->cut_ms);
	if (f.run->first_b_picture > 0)
		printf("scene B from picture %d\n", f.run->first_b_picture);
	else
		printf("scene B only after the clip\n");
}

// The sound settings the switch was rendered with.
std::string sound_text(const preview_options &o)
{
	static const char *const monitoring[] = {"monitor off", "monitor only (not in the video)",
						 "monitor and output"};
	std::string text = o.clip_sound ? "the clip's at " + std::to_string(o.clip_volume) + "%, " +
					      monitoring[o.clip_monitoring]
					: std::string("the clip silent");
	text += o.scene_fade ? "; scenes faded around the cut" : "; scenes cross-faded";
	if (o.scene_tones)
		text += " (tones: A 400 Hz, B 700 Hz)";
	return text;
}

// The track matte the switch was rendered with.
std::string matte_text(const preview_options &o)
{
	static const char *const layouts[] = {
	    "off (the cut point decides the scene)",
	    "beside the clip in its file",
	    "below the clip in its file",
	    "the clip's file alone (mask only)",
	    "the file ",
	};
	std::string text = layouts[o.matte];
	if (o.matte == 4)
		text += absolute_text(o.matte_file);
	if (o.matte != 0 && o.matte_invert)
		text += ", inverted";
	return text;
}

void print_clip(const summary_facts &f)
{
	if (!f.clip_usable) {
		printf("  clip            none usable: the placeholder card over scene B\n");
		return;
	}
	printf("  clip            %s\n", absolute_text(f.clip_path).c_str());
	printf("  clip pictures   %lld at %s fps\n", f.frame_count,
	       rate_text(f.clip->rate_num, f.clip->rate_den).c_str());
	print_cut(f);
}

void print_switch(const summary_facts &f)
{
	const switch_run &run = *f.run;
	double length_ms = double(run.end_time - run.start_time) / 1e6;
	printf("  switch length   %.0f ms (%zu output frames at %u fps)\n", length_ms,
	       run.switch_frames, f.options->fps);
	if (run.first_picture_us >= 0)
		printf("  first picture   %.0f ms after the switch start\n",
		       double(run.first_picture_us) / 1000.0);
	else
		printf("  first picture   none drawn\n");
	if (f.clip_usable)
		print_pictures(f);
	if (f.lagged > 0)
		printf("  lagged frames   %u (the host rendered too slowly)\n", f.lagged);
}

void print_files(const summary_facts &f)
{
	const preview_outputs &outputs = *f.outputs;
	printf("  contact sheet   %s\n", absolute_text(outputs.sheet_path()).c_str());
	printf("  video           %s (%s, %zu frames)\n",
	       absolute_text(outputs.video_path()).c_str(), outputs.video_encoder(),
	       outputs.frame_count());
	printf("  frame labels    %s\n", absolute_text(outputs.csv_path()).c_str());
	if (f.options->frames)
		printf("  frames          %s/ (%zu PNG files)\n",
		       absolute_text(outputs.frames_dir()).c_str(), outputs.frame_count());
}

} // namespace

void print_summary(const summary_facts &facts)
{
	printf("\n");
	print_clip(facts);
	printf("  sound           %s\n", sound_text(*facts.options).c_str());
	printf("  track matte     %s\n", matte_text(*facts.options).c_str());
	printf("  preloaded       %s\n",
	       facts.options->preload ? "yes (decoded into memory before the switch)" : "no");
	print_switch(facts);
	print_files(facts);
	fflush(stdout);
}
