#include "preview-options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

bool parse_long(const std::string &text, long long *value)
{
	if (text.empty())
		return false;
	errno = 0;
	char *end = nullptr;
	long long v = strtoll(text.c_str(), &end, 10);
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
	if (v < preview_min_side || v > preview_max_side)
		return false;
	*side = uint32_t(v);
	return true;
}

bool parse_size(const std::string &text, uint32_t *width, uint32_t *height)
{
	size_t x = text.find('x');
	if (x == std::string::npos)
		return false;
	return parse_side(text.substr(0, x), width) && parse_side(text.substr(x + 1), height);
}

void parse_scene(const std::string &text, scene_choice *scene)
{
	*scene = {};
	if (parse_colour(text, &scene->rgb))
		scene->is_colour = true;
	else
		scene->path = text;
}

} // namespace

bool parse_colour(const std::string &text, uint32_t *rgb)
{
	if (text.size() != 7 || text[0] != '#' ||
	    text.find_first_not_of("0123456789abcdefABCDEF", 1) != std::string::npos)
		return false;
	*rgb = uint32_t(strtoul(text.c_str() + 1, nullptr, 16));
	return true;
}

const char *preview_usage()
{
	return "usage: quorvel-preview [--clip PATH] [--cut-frame N] [--scene-a COLOUR|PICTURE] "
	       "[--scene-b COLOUR|PICTURE] [--size WxH] [--fps N] [--out DIR] [--frames] "
	       "[--hw-decode|--no-hw-decode] [--module DIR] [--thumb-width N] [--verbose] "
	       "[--help]";
}

const char *preview_help()
{
	return "Renders one switch from scene A to scene B with the quorvel transition, run by\n"
	       "the real module in a headless OBS, and writes it to a folder:\n"
	       "  contact-sheet.png  sampled frames, each labelled with its time from the\n"
	       "                     switch start, the clip picture drawn and the scene under it\n"
	       "  switch.mp4         the whole switch as a video\n"
	       "  frames.csv         the same labels for every output frame\n"
	       "  frames/            every output frame as PNG (with --frames)\n"
	       "\n"
	       "  --clip PATH          the clip to play (default: the bundled sample clip)\n"
	       "  --cut-frame N        clip picture at which scene B takes over (default: half\n"
	       "                       of the clip's pictures; the module clamps it)\n"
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
	       "  --help               this text\n"
	       "\n"
	       "Needs an X display; without one run it through scripts/quorvel-preview.\n"
	       "Exit status: 0 done; 1 the clip could not be used (the placeholder was\n"
	       "rendered); 2 bad options, input files or output folder; 3 the host or the\n"
	       "module failed.\n";
}

bool parse_preview_options(int argc, char **argv, preview_options *options, std::string *error,
			   bool *usage_error)
{
	*usage_error = false;
	for (int i = 1; i < argc; i++) {
		std::string arg = argv[i];
		std::string value;
		bool has_inline = false;
		size_t eq = arg.find('=');
		if (arg.starts_with("--") && eq != std::string::npos) {
			value = arg.substr(eq + 1);
			arg = arg.substr(0, eq);
			has_inline = true;
		}
		auto flag = [&](bool *target, bool v) {
			if (has_inline) {
				*error = "option " + arg + " takes no value";
				*usage_error = true;
				return false;
			}
			*target = v;
			return true;
		};
		auto take = [&]() {
			if (has_inline)
				return true;
			if (i + 1 >= argc) {
				*error = "option " + arg + " needs a value";
				*usage_error = true;
				return false;
			}
			value = argv[++i];
			return true;
		};

		if (arg == "--help" || arg == "-h") {
			if (!flag(&options->help, true))
				return false;
		} else if (arg == "--frames") {
			if (!flag(&options->frames, true))
				return false;
		} else if (arg == "--hw-decode") {
			if (!flag(&options->hw_decode, true))
				return false;
		} else if (arg == "--no-hw-decode") {
			if (!flag(&options->hw_decode, false))
				return false;
		} else if (arg == "--verbose") {
			if (!flag(&options->verbose, true))
				return false;
		} else if (arg == "--clip") {
			if (!take())
				return false;
			if (value.empty()) {
				*error = "--clip needs a path";
				return false;
			}
			options->clip = value;
		} else if (arg == "--cut-frame") {
			if (!take())
				return false;
			if (!parse_long(value, &options->cut_frame)) {
				*error = "--cut-frame needs a whole number, not '" + value + "'";
				return false;
			}
			options->cut_frame_given = true;
		} else if (arg == "--scene-a" || arg == "--scene-b") {
			if (!take())
				return false;
			if (value.empty()) {
				*error = arg + " needs a colour #RRGGBB or a picture file";
				return false;
			}
			parse_scene(value,
				    arg == "--scene-a" ? &options->scene_a : &options->scene_b);
		} else if (arg == "--size") {
			if (!take())
				return false;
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
				*error = "--size " + value +
					 ": the width must be a multiple of 4 and the height even";
				return false;
			}
			options->width = w;
			options->height = h;
		} else if (arg == "--fps") {
			if (!take())
				return false;
			long long fps = 0;
			if (!parse_long(value, &fps) || fps < 1 || fps > preview_max_fps) {
				*error = "--fps needs a frame rate from 1 to " +
					 std::to_string(preview_max_fps) + ", not '" + value + "'";
				return false;
			}
			options->fps = uint32_t(fps);
		} else if (arg == "--out") {
			if (!take())
				return false;
			if (value.empty()) {
				*error = "--out needs a folder";
				return false;
			}
			options->out_dir = value;
		} else if (arg == "--module") {
			if (!take())
				return false;
			if (value.empty()) {
				*error = "--module needs a folder";
				return false;
			}
			options->module_dir = value;
		} else if (arg == "--thumb-width") {
			if (!take())
				return false;
			long long w = 0;
			if (!parse_long(value, &w) || w < preview_min_thumb ||
			    w > preview_max_thumb) {
				*error = "--thumb-width needs a width from " +
					 std::to_string(preview_min_thumb) + " to " +
					 std::to_string(preview_max_thumb) + ", not '" + value +
					 "'";
				return false;
			}
			options->thumb_width = int(w);
		} else {
			*error = "unknown option '" + std::string(argv[i]) + "'";
			*usage_error = true;
			return false;
		}
	}
	return true;
}
