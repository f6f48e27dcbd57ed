/*
 * Turns the command line into preview_options and holds the usage and help texts.
 * parse_preview_options walks the arguments once from left to right and looks each name up in the
 * flag table, then in the value table. A flag writes a bool through a member pointer, while a
 * value option calls a setter that checks the text and stores it. A repeated option overwrites its
 * earlier value. Rules between options are checked after the walk, so their order on the command
 * line does not matter. After a failure the options may already hold settings from earlier
 * arguments.
 */
#include "preview-options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// Accepts what strtoll does in base 10, including leading spaces and a sign, so callers check the
// range themselves. The value is left alone on failure.
bool parse_long(const std::string &text, long long *value)
{
	if (text.empty())
		return false;
	// strtoll reports overflow through errno but does not clear it on success, so an old error
	// would otherwise refuse a good number.
	errno = 0;
	char *end = nullptr;
	long long v = strtoll(text.c_str(), &end, 10);
	// The whole text must be used up: "12x" stops at the x and is refused, and for "abc" end stays
	// at the a.
	if (errno != 0 || *end != '\0')
		return false;
	*value = v;
	return true;
}

bool parse_side(const std::string &text, uint32_t *side)
{
	long long v = 0;
	// Digits only: no sign, no spaces.
	if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos ||
	    !parse_long(text, &v))
		return false;
	// Checked while still a long long, before the narrowing to 32 bits.
	if (v < preview_min_side || v > preview_max_side)
		return false;
	*side = uint32_t(v);
	return true;
}

bool parse_size(const std::string &text, uint32_t *width, uint32_t *height)
{
	// Splits at the first x: "320x180" gives 320 and 180. In "320x180x2" the second part is
	// "180x2", which parse_side refuses, as it does the empty side of "320x".
	size_t x = text.find('x');
	if (x == std::string::npos)
		return false;
	return parse_side(text.substr(0, x), width) && parse_side(text.substr(x + 1), height);
}

void parse_scene(const std::string &text, scene_choice *scene)
{
	*scene = {};
	// Text that is not a well-formed colour is taken as a path, so "#12345" is only refused later,
	// when find_scenes finds no such file. The reset above lets a repeated option replace a colour
	// with a picture or the reverse.
	if (parse_colour(text, &scene->rgb))
		scene->is_colour = true;
	else
		scene->path = text;
}

} // namespace

bool parse_colour(const std::string &text, uint32_t *rgb)
{
	// Exactly # and six hex digits, so the conversion below cannot fail or overflow: "#ff8000"
	// becomes 0xff8000.
	if (text.size() != 7 || text[0] != '#' ||
	    text.find_first_not_of("0123456789abcdefABCDEF", 1) != std::string::npos)
		return false;
	*rgb = uint32_t(strtoul(text.c_str() + 1, nullptr, 16));
	return true;
}

const char *preview_usage()
{
	// Written by hand and not built from the option tables below, so a new option has to be added
	// here, in the help text and in its table.
	return "usage: quorvel-preview [--clip PATH] [--cut-frame N | --cut-ms MS] "
	       "[--scene-a COLOUR|PICTURE] "
	       "[--scene-b COLOUR|PICTURE] [--size WxH] [--fps N] [--out DIR] [--frames] "
	       "[--hw-decode|--no-hw-decode] [--module DIR] [--thumb-width N] [--verbose] "
	       "[--clip-sound|--no-clip-sound] [--clip-volume N] [--clip-monitoring MODE] "
	       "[--scene-fade cross|cut] [--scene-tones] [--matte off|beside|below|mask | "
	       "--matte-file PATH] [--matte-invert] [--preload] [--help]";
}

const char *preview_help()
{
	return "Renders one switch from scene A to scene B with the quorvel transition, run by\n"
	       "the real module in a headless OBS, and writes it to a folder:\n"
	       "  contact-sheet.png  sampled frames, each labelled with its time from the\n"
	       "                     switch start, the clip picture drawn and the scene under it\n"
	       "  switch.mp4         the whole switch as a video, with the transition's sound\n"
	       "  frames.csv         the same labels for every output frame\n"
	       "  frames/            every output frame as PNG (with --frames)\n"
	       "\n"
	       "  --clip PATH          the clip to play (default: the bundled sample clip)\n"
	       "  --cut-frame N        clip picture at which scene B takes over (default: half\n"
	       "                       of the clip's pictures; the module clamps it)\n"
	       "  --cut-ms MS          cut at a time instead: scene B takes over from the first\n"
	       "                       clip picture that starts MS milliseconds or later after\n"
	       "                       the clip's start\n"
	       "  --scene-a X          scene A: a colour #RRGGBB or a picture file\n"
	       "  --scene-b X          scene B: likewise (defaults: built-in pictures)\n"
	       "  --size WxH           output size, the width a multiple of 4 and the height\n"
	       "                       even (default 1280x720)\n"
	       "  --fps N              output frame rate (default 60)\n"
	       "  --out DIR            output folder (default preview-out)\n"
	       "  --frames             also write every output frame as PNG\n"
	       "  --hw-decode          let the module decode in hardware (the default)\n"
	       "  --no-hw-decode       decode in software\n"
	       "  --module DIR         the module's folder, holding bin/64bit and data\n"
	       "  --thumb-width N      width of the sheet's thumbnails (default 320)\n"
	       "  --verbose            echo the OBS log to stderr\n"
	       "  --clip-sound         play the clip's sound over the scenes' sound\n"
	       "  --no-clip-sound      keep the clip silent (the default)\n"
	       "  --clip-volume N      volume of the clip's sound in percent, 0 to 100\n"
	       "                       (default 100)\n"
	       "  --clip-monitoring M  off (the default), monitor-only (the clip's sound goes\n"
	       "                       to the monitor and not into the video) or\n"
	       "                       monitor-and-output\n"
	       "  --scene-fade F       how the scenes' sound moves: cross (a cross-fade over\n"
	       "                       the whole switch, the default) or cut (scene A fades\n"
	       "                       out until the cut, scene B in after it)\n"
	       "  --scene-tones        give scene A a 400 Hz tone and scene B a 700 Hz one\n"
	       "  --matte M            the clip's file holds a track matte: beside (clip left,\n"
	       "                       matte right), below (clip top, matte bottom) or mask (the\n"
	       "                       file is the matte alone, its pictures not drawn); its\n"
	       "                       brightness chooses between scene A (black) and B (white)\n"
	       "                       under the clip (default off: the cut point decides)\n"
	       "  --matte-file PATH    the track matte is a file of its own, its pictures paired\n"
	       "                       with the clip's by number\n"
	       "  --matte-invert       white shows scene A and black scene B\n"
	       "  --preload            decode the clip (and a matte file) into memory before\n"
	       "                       the switch, which then decodes nothing\n"
	       "  --help               this text\n"
	       "\n"
	       "Needs an X display; without one run it through scripts/quorvel-preview.\n"
	       "Exit status: 0 done; 1 the clip could not be used (the placeholder was\n"
	       "rendered); 2 bad options, input files or output folder; 3 the host or the\n"
	       "module failed.\n";
}

namespace {

// Options without a value, and the setting each one makes.
struct flag_option {
	const char *name;
	// A pointer to member lets one table and one assignment serve all flags.
	bool preview_options::*target;
	// Opposite flags share a target and differ only here, so the last of --hw-decode and
	// --no-hw-decode wins.
	bool value;
};

const flag_option flag_options[] = {
    {"--help", &preview_options::help, true},
    {"-h", &preview_options::help, true},
    {"--frames", &preview_options::frames, true},
    {"--hw-decode", &preview_options::hw_decode, true},
    {"--no-hw-decode", &preview_options::hw_decode, false},
    {"--preload", &preview_options::preload, true},
    {"--verbose", &preview_options::verbose, true},
    {"--clip-sound", &preview_options::clip_sound, true},
    {"--no-clip-sound", &preview_options::clip_sound, false},
    {"--scene-tones", &preview_options::scene_tones, true},
    {"--matte-invert", &preview_options::matte_invert, true},
};

// An option with a value: false and error when the value is refused.
using value_setter = bool (*)(const std::string &name, const std::string &value,
			      preview_options *options, std::string *error);

// --clip and --matte-file: a file to play.
bool set_file(const std::string &name, const std::string &value, preview_options *options,
	      std::string *error)
{
	// An empty matte_file later counts as not given, so an empty value is refused here instead of
	// being silently ignored.
	if (value.empty()) {
		*error = name + " needs a path";
		return false;
	}
	(name == "--clip" ? options->clip : options->matte_file) = value;
	return true;
}

bool set_cut_frame(const std::string &, const std::string &value, preview_options *options,
		   std::string *error)
{
	// Any whole number passes, negative ones too; the range depends on the clip, which is not
	// known at this point.
	if (!parse_long(value, &options->cut_frame)) {
		*error = "--cut-frame needs a whole number, not '" + value + "'";
		return false;
	}
	// Lets the check at the end of parsing see that both cut options were used, whatever their
	// numbers are.
	options->cut_frame_given = true;
	return true;
}

bool set_cut_ms(const std::string &, const std::string &value, preview_options *options,
		std::string *error)
{
	if (!parse_long(value, &options->cut_ms) || options->cut_ms < 0) {
		*error = "--cut-ms needs a time in milliseconds, 0 or more, not '" + value + "'";
		return false;
	}
	options->cut_ms_given = true;
	return true;
}

bool set_scene(const std::string &name, const std::string &value, preview_options *options,
	       std::string *error)
{
	if (value.empty()) {
		*error = name + " needs a colour #RRGGBB or a picture file";
		return false;
	}
	parse_scene(value, name == "--scene-a" ? &options->scene_a : &options->scene_b);
	return true;
}

bool set_size(const std::string &, const std::string &value, preview_options *options,
	      std::string *error)
{
	// Parsed into locals so that width and height change together, and only once both have passed.
	// For example, 1278x720 is refused because 1278 leaves 2 when divided by 4.
	uint32_t w = 0;
	uint32_t h = 0;
	if (!parse_size(value, &w, &h)) {
		*error = "--size needs WIDTHxHEIGHT with each side from " +
			 std::to_string(preview_min_side) + " to " +
			 std::to_string(preview_max_side) + ", not '" + value + "'";
		return false;
	}
	// libobs would round other sizes down and scale every frame.
	if (w % 4 != 0 || h % 2 != 0) {
		*error =
		    "--size " + value + ": the width must be a multiple of 4 and the height even";
		return false;
	}
	options->width = w;
	options->height = h;
	return true;
}

bool set_fps(const std::string &, const std::string &value, preview_options *options,
	     std::string *error)
{
	long long fps = 0;
	// The range is tested on the long long, so a huge number cannot wrap into a valid rate in the
	// cast below.
	if (!parse_long(value, &fps) || fps < 1 || fps > preview_max_fps) {
		*error = "--fps needs a frame rate from 1 to " + std::to_string(preview_max_fps) +
			 ", not '" + value + "'";
		return false;
	}
	options->fps = uint32_t(fps);
	return true;
}

bool set_folder(const std::string &name, const std::string &value, preview_options *options,
		std::string *error)
{
	if (value.empty()) {
		*error = name + " needs a folder";
		return false;
	}
	(name == "--out" ? options->out_dir : options->module_dir) = value;
	return true;
}

bool set_thumb_width(const std::string &, const std::string &value, preview_options *options,
		     std::string *error)
{
	long long w = 0;
	if (!parse_long(value, &w) || w < preview_min_thumb || w > preview_max_thumb) {
		*error = "--thumb-width needs a width from " + std::to_string(preview_min_thumb) +
			 " to " + std::to_string(preview_max_thumb) + ", not '" + value + "'";
		return false;
	}
	options->thumb_width = int(w);
	return true;
}

bool set_clip_volume(const std::string &, const std::string &value, preview_options *options,
		     std::string *error)
{
	long long volume = 0;
	if (!parse_long(value, &volume) || volume < 0 || volume > 100) {
		*error = "--clip-volume needs a percentage from 0 to 100, not '" + value + "'";
		return false;
	}
	options->clip_volume = int(volume);
	return true;
}

// An option whose value is one of a few words.
bool set_choice(const std::string &name, const std::string &value, const char *const *words,
		int count, int *target, std::string *error)
{
	// Stores the index of the matching word, so the order of a caller's list defines the stored
	// setting and count has to match its length. With the words of set_matte, "below" stores 2.
	std::string listed;
	for (int i = 0; i < count; i++) {
		if (value == words[i]) {
			*target = i;
			return true;
		}
		// Collects the words passed over; when none matches, the list is complete for the message.
		listed += (i ? ", " : "") + std::string(words[i]);
	}
	*error = name + " needs one of " + listed + ", not '" + value + "'";
	return false;
}

bool set_clip_monitoring(const std::string &name, const std::string &value,
			 preview_options *options, std::string *error)
{
	static const char *const words[] = {"off", "monitor-only", "monitor-and-output"};
	return set_choice(name, value, words, 3, &options->clip_monitoring, error);
}

bool set_scene_fade(const std::string &name, const std::string &value, preview_options *options,
		    std::string *error)
{
	static const char *const words[] = {"cross", "cut"};
	return set_choice(name, value, words, 2, &options->scene_fade, error);
}

bool set_matte(const std::string &name, const std::string &value, preview_options *options,
	       std::string *error)
{
	// Stores 0 to 3. The value 4 is already taken by --matte-file in parse_preview_options, so a
	// fifth word here would collide with it.
	static const char *const words[] = {"off", "beside", "below", "mask"};
	return set_choice(name, value, words, 4, &options->matte, error);
}

struct value_option {
	const char *name;
	value_setter set;
};

// Setters listed twice tell their options apart by the name passed to them, and treat any name but
// the first as the second. Another option sharing one needs its own case there.
const value_option value_options[] = {
    {"--clip", set_file},
    {"--cut-frame", set_cut_frame},
    {"--cut-ms", set_cut_ms},
    {"--scene-a", set_scene},
    {"--scene-b", set_scene},
    {"--size", set_size},
    {"--fps", set_fps},
    {"--out", set_folder},
    {"--module", set_folder},
    {"--thumb-width", set_thumb_width},
    {"--clip-volume", set_clip_volume},
    {"--clip-monitoring", set_clip_monitoring},
    {"--scene-fade", set_scene_fade},
    {"--matte", set_matte},
    {"--matte-file", set_file},
};

// One argument: "--name=value" carries its value inline.
struct argument {
	std::string name;
	std::string value;
	// Kept apart from value because "--out=" carries an empty inline value: the setter must refuse
	// it, and the next argument must not be taken in its place.
	bool has_inline = false;
};

argument split_argument(const std::string &text)
{
	argument arg;
	arg.name = text;
	size_t eq = text.find('=');
	// Only the first = splits, so "--clip=a=b.mov" gives the path "a=b.mov". Arguments without the
	// leading "--" stay whole, which makes "-h=1" an unknown option.
	if (text.starts_with("--") && eq != std::string::npos) {
		arg.value = text.substr(eq + 1);
		arg.name = text.substr(0, eq);
		arg.has_inline = true;
	}
	return arg;
}

// Compares whole names, so "--matte-invert" is not confused with "--matte". Null means the name is
// not a flag, and the caller then tries the value options.
const flag_option *find_flag(const std::string &name)
{
	for (const flag_option &flag : flag_options)
		if (name == flag.name)
			return &flag;
	return nullptr;
}

const value_option *find_value_option(const std::string &name)
{
	for (const value_option &option : value_options)
		if (name == option.name)
			return &option;
	return nullptr;
}

} // namespace

bool parse_preview_options(int argc, char **argv, preview_options *options, std::string *error,
			   bool *usage_error)
{
	*usage_error = false;
	// Starts at 1 to skip the program's name.
	for (int i = 1; i < argc; i++) {
		argument arg = split_argument(argv[i]);
		if (const flag_option *flag = find_flag(arg.name)) {
			// Without this, "--frames=0" would turn the frames on.
			if (arg.has_inline) {
				*error = "option " + arg.name + " takes no value";
				*usage_error = true;
				return false;
			}
			options->*flag->target = flag->value;
			continue;
		}
		const value_option *option = find_value_option(arg.name);
		if (!option) {
			*error = "unknown option '" + std::string(argv[i]) + "'";
			*usage_error = true;
			return false;
		}
		if (!arg.has_inline) {
			// The value would have to be the next argument, and this was the last one.
			if (i + 1 >= argc) {
				*error = "option " + arg.name + " needs a value";
				*usage_error = true;
				return false;
			}
			// Takes the next argument whatever it looks like, so "--clip --frames" plays a file
			// named "--frames". Advancing i keeps the loop from reading the value as an option.
			arg.value = argv[++i];
		}
		// The setter has filled in error. usage_error stays false here, which separates a refused
		// value from a command line that is itself malformed.
		if (!option->set(arg.name, arg.value, options, error))
			return false;
	}
	if (options->cut_frame_given && options->cut_ms_given) {
		*error = "give --cut-frame or --cut-ms, not both";
		*usage_error = true;
		return false;
	}
	if (!options->matte_file.empty()) {
		// 0 is the index of "off", so "--matte off" together with --matte-file is accepted.
		if (options->matte != 0) {
			*error = "give --matte or --matte-file, not both";
			*usage_error = true;
			return false;
		}
		// One past the last index set_matte can store, marking a matte in a file of its own. It is
		// set after the check above, which it would otherwise trip.
		options->matte = 4;
	}
	return true;
}
