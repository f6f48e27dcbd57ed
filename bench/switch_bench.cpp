// Switches with the real module in the headless host (libobs on llvmpipe),
// measured from the render thread. Prints one "key<TAB>value" line per
// measurement, for bench/run to collect:
//
//	bench_switch switches CLIP [--switches N] [--hold P] [--cold N] [--other PATH]
//		first clip picture after each switch start, the render callback's
//		duration at run start and per frame, then one whole run of the
//		clip: pictures never drawn, lagged and skipped output frames.
//		Each of these "ready" switches starts ready_wait after the
//		transition became the output, time for the module to open the
//		clip ahead of the run, and is followed by one with a transition
//		that has no clip (the reference). Then N switches each in the
//		output frame of the transition's creation, of its activation and
//		of a settings change, first clip picture only. The settings
//		changes give the transition a new clip, CLIP and PATH in turn,
//		each time with a modification time the probe has never seen.
//	bench_switch due CLIP --clip-rate N/D [--runs N]
//		whole runs, each started once the transition is ready, held
//		against the run's own timeline (the picture due at each output
//		frame, from the clip's rate): per run the pictures never drawn,
//		those drawn in more than one frame and the lagged output frames;
//		per output frame how many frames away from its due frame the
//		picture drawn is. Runs with lagged frames are reported apart;
//		runs go on until N had none, or 3 N were made. Also the lagged
//		output frames within each run's start (its first start_frames
//		frames, while the next run's standby gets its first pictures).
//		With --reference 1 each run is followed by as many frames of a
//		transition without a clip, whose lagged frames (over the whole
//		run and its start) are the host's own.
//	bench_switch update CLIP [--repeat N]
//		the module's update on the graphics thread (see update_clock):
//		the first update with the clip (never probed), then new cut
//		frames; also the graphics thread's frame that ran it, the time
//		until the settings were in force and the frames that lagged.
//	bench_switch held CLIP
//		malloc's bytes in use and resident memory held by a transition
//		without a clip, then by one with the clip: inactive and ready
//		after its creation, in the middle of a run, and inactive again
//		after it.
//	bench_switch one CLIP|none
//		one whole switch, then the process's peak resident memory.
//	bench_switch growth CLIP [--switches N] [--hold P]
//		resident memory, malloc's bytes in use and libobs's allocation
//		count along N switches, each read at rest.
//	bench_switch idle CLIP [--count N]
//		N idle transitions of the clip, 3 s after their creation and
//		again 3 s after one switch of each: resident and proportional
//		memory and threads per transition above a transition without a
//		clip, and the wakes of the module's threads over an idle second.
//	bench_switch preload_due CLIP --clip-rate N/D [--runs N] [--reference 1]
//		whole runs of the clip preloaded (replayed from the module's
//		clip store) and of the same clip played from the file, in turn,
//		held against the run's own timeline as in the due mode: per run
//		the pictures not drawn in a frame they were due in, the frames
//		not drawing their due picture, the pictures never drawn, the
//		lagged output frames, and the pictures drawn from the store and
//		decoded. Runs go on until both had N without lag, or 3 N rounds.
//		With --reference 1 each run is followed by as many frames of a
//		transition without a clip (the host's own lag).
//	bench_switch preload_fill CLIP [--repeat N]
//		N preloaded transitions one after the other, each from its
//		creation until it is ready (its store entry filled, its standby
//		made from it), then released and its entry freed; every other
//		one first gives the clip a modification time the probe has never
//		seen (the probe and the fill), the others find the probe's cache.
//	bench_switch preload_cpu CLIP [--switches N] [--hold P]
//		ready switches of the clip preloaded and played from the file in
//		turn: the graphics thread's CPU (and wall) time of each render
//		call drawing a picture after the one that starts the run.
//	bench_switch preload_ten CLIP [--transitions N] [--stinger 1]
//		resident and proportional memory N preloaded transitions of the
//		clip add above a baseline (the clip drawn once, a transition
//		without a clip), once ready and after one switch of each. With
//		--stinger 1 they are OBS's own clip transition (its
//		obs-transitions and obs-ffmpeg modules, as Debian installs them).
//	bench_switch versus CLIP --cut N [--switches N] [--stinger 1]
//		one transition of the clip cutting at picture N (from 1), preload
//		off, or with --stinger 1 OBS's own clip transition of it, in a
//		host with both loaded: the peak resident memory its creation and
//		first switch add above the host before it; then per switch of
//		the N more the process's CPU above the idle host's rate, that in
//		the second after the switch, and the graphics thread's and
//		llvmpipe's threads' CPU per output frame.
//
// Common options: --width W --height H (1920x1080), --fps F (60).
//
// Each mode has a file of its own (switch_mode_*.cpp); what they share,
// the host, the record of render calls and the readings, is in
// switch_common.{h,cpp}.

#include "switch_common.h"

#include <cstdio>
#include <cstdlib>
#include <string>

using namespace switch_bench_parts;

namespace {

bool parse(int argc, char **argv, options *opt)
{
	if (argc < 3)
		return false;
	opt->mode = argv[1];
	opt->clip = argv[2];
	for (int i = 3; i + 1 < argc; i += 2) {
		std::string key = argv[i];
		if (key == "--other") {
			opt->other = argv[i + 1];
			continue;
		}
		if (key == "--clip-rate") {
			long long num = 0, den = 0;
			if (sscanf(argv[i + 1], "%lld/%lld", &num, &den) != 2 || num <= 0 ||
			    den <= 0)
				return false;
			opt->clip_rate_num = num;
			opt->clip_rate_den = den;
			continue;
		}
		long value = strtol(argv[i + 1], nullptr, 10);
		if (value < 0 || (value == 0 && key != "--cold" && key != "--reference"))
			return false;
		if (key == "--switches")
			opt->switches = int(value);
		else if (key == "--hold")
			opt->hold = int(value);
		else if (key == "--repeat")
			opt->repeat = int(value);
		else if (key == "--runs")
			opt->runs = int(value);
		else if (key == "--cold")
			opt->cold = int(value);
		else if (key == "--count")
			opt->count = int(value);
		else if (key == "--reference")
			opt->reference = value != 0;
		else if (key == "--width")
			opt->width = uint32_t(value);
		else if (key == "--height")
			opt->height = uint32_t(value);
		else if (key == "--fps")
			opt->fps = uint32_t(value);
		else if (key == "--transitions")
			opt->transitions = int(value);
		else if (key == "--stinger")
			opt->stinger = value != 0;
		else if (key == "--cut")
			opt->cut = value;
		else
			return false;
	}
	return (argc - 3) % 2 == 0;
}

} // namespace

int main(int argc, char **argv)
{
	options opt;
	if (!parse(argc, argv, &opt)) {
		fprintf(
		    stderr,
		    "usage: %s switches|due|update|held|one|growth|idle|preload_due|preload_fill|"
		    "preload_cpu|preload_ten|versus CLIP [--switches N] [--hold P] [--cold N] "
		    "[--other PATH] [--clip-rate N/D] [--runs N] [--repeat N] "
		    "[--reference 0|1] [--count N] [--transitions N] [--stinger 1] [--cut N] "
		    "[--width W] [--height H] [--fps F]\n",
		    argv[0]);
		return 2;
	}
	// Touched once up front, so recording adds nothing to the process's
	// resident memory later.
	reserve_samples(1 << 16);
	if (opt.mode == "switches")
		return run_switches(opt);
	if (opt.mode == "update")
		return run_update(opt);
	if (opt.mode == "due")
		return run_due(opt);
	if (opt.mode == "held")
		return run_held(opt);
	if (opt.mode == "one")
		return run_one(opt);
	if (opt.mode == "growth")
		return run_growth(opt);
	if (opt.mode == "idle")
		return run_idle(opt);
	if (opt.mode == "preload_due")
		return run_preload_due(opt);
	if (opt.mode == "preload_fill")
		return run_preload_fill(opt);
	if (opt.mode == "preload_cpu")
		return run_preload_cpu(opt);
	if (opt.mode == "preload_ten")
		return run_preload_ten(opt);
	if (opt.mode == "versus")
		return run_versus(opt);
	fprintf(stderr, "unknown mode %s\n", opt.mode.c_str());
	return 2;
}
