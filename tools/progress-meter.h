#pragma once

// Progress of a preview: a bar redrawn in place on a terminal, a few plain
// lines otherwise (logs, pipes, CI).

#include <cstdio>
#include <string>

class progress_meter {
      public:
	explicit progress_meter(FILE *out);
	// Starts a phase; fraction goes from 0 to 1 within it.
	void begin(const std::string &what);
	void update(double fraction);
	// Ends the phase with a closing note.
	void end(const std::string &note);

      private:
	FILE *out;
	bool terminal;
	std::string phase;
	int shown = -1; // percent last drawn, or last quarter printed
};
