/*
 * update prints nothing unless progress differs from shown, which holds a percent on a terminal
 * and a quarter of the phase elsewhere; begin resets it to -1 and so has to open each phase.
 */
#include "progress-meter.h"

#include <algorithm>
#include <unistd.h>

progress_meter::progress_meter(FILE *stream) : out(stream), terminal(isatty(fileno(stream)) == 1) {}

void progress_meter::begin(const std::string &what)
{
	phase = what;
	shown = -1;
	if (!terminal) {
		fprintf(out, "%s...\n", phase.c_str());
		fflush(out);
	}
	update(0.0);
}

void progress_meter::update(double fraction)
{
	int percent = int(std::clamp(fraction, 0.0, 1.0) * 100.0);
	if (terminal) {
		if (percent == shown)
			return;
		shown = percent;
		constexpr int width = 30;
		int filled = percent * width / 100;
		fprintf(out, "\r%-28s [%s%s] %3d%%", phase.c_str(),
			std::string(filled, '#').c_str(), std::string(width - filled, '.').c_str(),
			percent);
		fflush(out);
		return;
	}
	// Plain output: one line per quarter past the start.
	int quarter = percent / 25;
	// A jump from 20% to 80% prints just 75%; 100% is left to the note from end.
	if (quarter > shown) {
		if (shown >= 0 && quarter > 0 && quarter < 4) {
			fprintf(out, "  %d%%\n", quarter * 25);
			fflush(out);
		}
		shown = quarter;
	}
}

void progress_meter::end(const std::string &note)
{
	if (terminal) {
		// Fills the bar even if the last update stopped short.
		update(1.0);
		fprintf(out, "  %s\n", note.c_str());
	} else {
		fprintf(out, "  %s\n", note.c_str());
	}
	fflush(out);
}
