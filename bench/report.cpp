// Turns the samples that bench/run collected into its one table and a JSON
// file for comparison between commits:
//
//	bench_report SAMPLES JSON_OUT [KEY=VALUE...]
//
// SAMPLES holds tab-separated lines, in the order rows are to be printed:
//	R  id  label  unit  reference-label  target-kind  target-value
//	S  id  ours|ref  value
//	K  id  value           (the reference is a constant, not a measurement)
//	F  id  reason          (the row failed: e.g. counts differ)
// Target kinds: median_le, p99_le, max_le, ratio_le (median over the
// reference), max_ratio_le (largest sample over the reference), equal (the
// sample farthest from the reference, |sample - reference|), none. The
// reference is the constant when there is one, else the median of its
// samples. KEY=VALUE pairs describe the run (machine, commit) and go into
// the JSON as they are.
//
// Exit status: 0 when every target is met, 2 when one is missed, 1 when a
// row could not be measured (a failure, no sample, or no reference for a
// ratio); 1 wins over 2.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The 99th percentile by nearest rank is the largest sample below 100
// samples; it is shown only where it says something else.
constexpr size_t min_samples_for_p99 = 100;

struct stats {
	size_t n = 0;
	double median = NAN;
	double p99 = NAN; // NaN below min_samples_for_p99
	double min = NAN;
	double max = NAN;

	// The p99 where there are enough samples for one, else the maximum.
	double high() const { return std::isnan(p99) ? max : p99; }
	const char *high_name() const { return std::isnan(p99) ? "max" : "p99"; }
};

struct row {
	std::string id;
	std::string label;
	std::string unit;
	std::string reference_label;
	std::string target_kind = "none";
	double target_value = NAN;
	std::vector<double> ours;
	std::vector<double> ref;
	double constant = NAN; // a constant reference, instead of samples
	std::vector<std::string> failures;
};

// What a row's samples come to.
struct summary {
	stats ours;
	stats ref;
	double reference = NAN; // the constant, or the reference's median
	double ratio = NAN;     // ours' median over the reference
	std::string target;     // as printed
	std::string met;        // yes, NO, FAIL or empty
};

double percentile(const std::vector<double> &sorted, double fraction)
{
	size_t index = size_t(std::ceil(fraction * double(sorted.size())));
	if (index > 0)
		index--;
	return sorted[std::min(index, sorted.size() - 1)];
}

stats summarise(std::vector<double> values)
{
	stats s;
	s.n = values.size();
	if (values.empty())
		return s;
	std::sort(values.begin(), values.end());
	size_t mid = values.size() / 2;
	s.median = values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2.0;
	if (values.size() >= min_samples_for_p99)
		s.p99 = percentile(values, 0.99);
	s.min = values.front();
	s.max = values.back();
	return s;
}

std::vector<std::string> split_tabs(const std::string &line)
{
	std::vector<std::string> fields;
	std::stringstream in(line);
	std::string field;
	while (std::getline(in, field, '\t'))
		fields.push_back(field);
	return fields;
}

std::string number(double v)
{
	if (std::isnan(v))
		return "-";
	char text[32];
	double a = std::fabs(v);
	if (a != 0.0 && a < 0.01)
		snprintf(text, sizeof(text), "%.4f", v);
	else if (a < 10.0)
		snprintf(text, sizeof(text), "%.3f", v);
	else if (a < 1000.0)
		snprintf(text, sizeof(text), "%.1f", v);
	else
		snprintf(text, sizeof(text), "%.0f", v);
	return text;
}

std::string json_number(double v)
{
	if (std::isnan(v) || std::isinf(v))
		return "null";
	char text[40];
	snprintf(text, sizeof(text), "%.6g", v);
	return text;
}

std::string json_string(const std::string &s)
{
	std::string out = "\"";
	for (char c : s) {
		if (c == '"' || c == '\\') {
			out += '\\';
			out += c;
		} else if ((unsigned char)c < 0x20) {
			char esc[8];
			snprintf(esc, sizeof(esc), "\\u%04x", c);
			out += esc;
		} else {
			out += c;
		}
	}
	return out + "\"";
}

// --- reading the samples ----------------------------------------------------

row row_from_fields(const std::vector<std::string> &f)
{
	row r;
	r.id = f[1];
	r.label = f[2];
	r.unit = f[3];
	r.reference_label = f[4];
	r.target_kind = f[5];
	r.target_value = std::strtod(f[6].c_str(), nullptr);
	return r;
}

// A sample, constant or failure for row r.
void add_to_row(row &r, const std::vector<std::string> &f)
{
	const std::string &value = f[0] == "S" ? f[3] : f[2];
	if (f[0] == "F") {
		r.failures.push_back(value);
		return;
	}
	char *end = nullptr;
	double v = std::strtod(value.c_str(), &end);
	if (end == value.c_str() || std::isnan(v)) {
		r.failures.push_back("not a number: " + value);
		return;
	}
	if (f[0] == "K")
		r.constant = v;
	else
		(f[2] == "ref" ? r.ref : r.ours).push_back(v);
}

bool read_rows(const char *path, std::vector<row> *rows)
{
	std::ifstream in(path);
	if (!in)
		return false;
	std::map<std::string, size_t> index;
	std::string line;
	while (std::getline(in, line)) {
		std::vector<std::string> f = split_tabs(line);
		if (f.size() < 3)
			continue;
		if (f[0] == "R" && f.size() >= 7) {
			index[f[1]] = rows->size();
			rows->push_back(row_from_fields(f));
			continue;
		}
		auto it = index.find(f[1]);
		if (it == index.end()) {
			fprintf(stderr, "sample for unknown row %s\n", f[1].c_str());
			continue;
		}
		if ((f[0] == "S" && f.size() >= 4) || f[0] == "K" || f[0] == "F")
			add_to_row((*rows)[it->second], f);
	}
	return true;
}

// --- judging ------------------------------------------------------------------

// The value a target kind is judged on and how the target reads; false for
// a row without a target.
bool target_value(const row &r, const summary &s, double *value, std::string *what)
{
	const std::string &k = r.target_kind;
	if (k == "median_le") {
		*value = s.ours.median;
		*what = "median <= ";
	} else if (k == "p99_le") {
		*value = s.ours.high();
		*what = std::string(s.ours.high_name()) + " <= ";
	} else if (k == "max_le") {
		*value = s.ours.max;
		*what = "max <= ";
	} else if (k == "ratio_le") {
		*value = s.ratio;
		*what = "ratio <= ";
	} else if (k == "max_ratio_le") {
		*value = s.ours.max / s.reference;
		*what = "max/ref <= ";
	} else if (k == "equal") {
		*value = std::max(std::fabs(s.ours.max - s.reference),
				  std::fabs(s.ours.min - s.reference));
		*what = "|sample - ref| <= ";
	} else {
		return false;
	}
	return true;
}

summary summarise_row(const row &r)
{
	summary s;
	s.ours = summarise(r.ours);
	s.ref = summarise(r.ref);
	s.reference = std::isnan(r.constant) ? s.ref.median : r.constant;
	if (s.reference != 0.0)
		s.ratio = s.ours.median / s.reference;
	double value = NAN;
	std::string what;
	bool has_target = target_value(r, s, &value, &what);
	if (has_target)
		s.target = what + number(r.target_value);
	// A row without samples was not measured, whether or not it has a target.
	if (!r.failures.empty() || s.ours.n == 0 || (has_target && std::isnan(value)))
		s.met = "FAIL";
	else if (has_target)
		s.met = value <= r.target_value + 1e-9 ? "yes" : "NO";
	return s;
}

// --- the table ------------------------------------------------------------------

std::string reference_cell(const row &r, const summary &s)
{
	std::string how;
	if (!std::isnan(r.constant))
		how = "constant";
	else if (s.ref.n == 1)
		how = "one sample";
	else if (s.ref.n > 1)
		how = "median of " + std::to_string(s.ref.n);
	else
		return r.reference_label;
	std::string cell = number(s.reference) + " " + how;
	if (!r.reference_label.empty())
		cell += ": " + r.reference_label;
	return cell;
}

std::vector<std::string> table_cells(const row &r, const summary &s)
{
	return {r.label,
		r.unit,
		std::to_string(s.ours.n),
		number(s.ours.median),
		number(s.ours.p99),
		number(s.ours.min) + " - " + number(s.ours.max),
		reference_cell(r, s),
		number(s.ratio),
		s.target,
		s.met};
}

void print_table(const std::vector<std::vector<std::string>> &cells)
{
	std::vector<size_t> width(cells[0].size(), 0);
	for (const auto &c : cells)
		for (size_t k = 0; k < c.size(); k++)
			width[k] = std::max(width[k], c[k].size());
	for (size_t i = 0; i < cells.size(); i++) {
		std::string out;
		for (size_t k = 0; k < cells[i].size(); k++) {
			std::string cell = cells[i][k];
			cell.resize(width[k], ' ');
			out += (k ? " | " : "") + cell;
		}
		while (!out.empty() && out.back() == ' ')
			out.pop_back();
		printf("%s\n", out.c_str());
		if (i == 0) {
			std::string rule;
			for (size_t k = 0; k < width.size(); k++)
				rule += (k ? "-+-" : "") + std::string(width[k], '-');
			printf("%s\n", rule.c_str());
		}
	}
}

// --- the JSON -------------------------------------------------------------------

void json_run(std::ostream &json, int argc, char **argv)
{
	json << "{\n  \"run\": {";
	for (int i = 3; i < argc; i++) {
		std::string kv = argv[i];
		size_t eq = kv.find('=');
		if (eq == std::string::npos)
			continue;
		json << (i > 3 ? ", " : "") << json_string(kv.substr(0, eq)) << ": "
		     << json_string(kv.substr(eq + 1));
	}
	json << "},\n  \"rows\": [\n";
}

void json_series(std::ostream &json, const char *name, const stats &s,
		 const std::vector<double> &all)
{
	json << "      " << json_string(name) << ": {\"n\": " << s.n
	     << ", \"median\": " << json_number(s.median) << ", \"p99\": " << json_number(s.p99)
	     << ", \"min\": " << json_number(s.min) << ", \"max\": " << json_number(s.max);
	if (all.size() <= 64) {
		json << ", \"samples\": [";
		for (size_t k = 0; k < all.size(); k++)
			json << (k ? ", " : "") << json_number(all[k]);
		json << "]";
	}
	json << "},\n";
}

void json_row(std::ostream &json, const row &r, const summary &s, bool last)
{
	json << "    {\"id\": " << json_string(r.id) << ", \"label\": " << json_string(r.label)
	     << ", \"unit\": " << json_string(r.unit) << ",\n";
	json_series(json, "ours", s.ours, r.ours);
	if (!std::isnan(r.constant))
		json << "      \"reference\": {\"constant\": " << json_number(r.constant) << "},\n";
	else if (s.ref.n)
		json_series(json, "reference", s.ref, r.ref);
	json << "      \"reference_label\": " << json_string(r.reference_label)
	     << ", \"ratio\": " << json_number(s.ratio) << ", \"target\": " << json_string(s.target)
	     << ", \"met\": " << json_string(s.met) << ", \"failures\": [";
	for (size_t k = 0; k < r.failures.size(); k++)
		json << (k ? ", " : "") << json_string(r.failures[k]);
	json << "]}" << (last ? "" : ",") << "\n";
}

void report_failures(const std::vector<row> &rows, const std::vector<summary> &summaries)
{
	for (size_t i = 0; i < rows.size(); i++) {
		for (const std::string &f : rows[i].failures)
			fprintf(stderr, "row %s failed: %s\n", rows[i].id.c_str(), f.c_str());
		if (rows[i].failures.empty() && summaries[i].met == "FAIL")
			fprintf(stderr, "row %s failed: no sample or no reference\n",
				rows[i].id.c_str());
	}
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 3) {
		fprintf(stderr, "usage: %s SAMPLES JSON_OUT [KEY=VALUE...]\n", argv[0]);
		return 1;
	}
	std::vector<row> rows;
	if (!read_rows(argv[1], &rows)) {
		fprintf(stderr, "cannot read %s\n", argv[1]);
		return 1;
	}

	std::vector<std::vector<std::string>> cells = {{"row", "unit", "n", "median", "p99",
							"min-max", "reference", "ratio", "target",
							"met"}};
	std::vector<summary> summaries;
	std::ostringstream json;
	json_run(json, argc, argv);
	for (size_t i = 0; i < rows.size(); i++) {
		summaries.push_back(summarise_row(rows[i]));
		cells.push_back(table_cells(rows[i], summaries.back()));
		json_row(json, rows[i], summaries.back(), i + 1 == rows.size());
	}
	json << "  ]\n}\n";
	print_table(cells);

	std::ofstream out(argv[2]);
	out << json.str();
	if (!out) {
		fprintf(stderr, "cannot write %s\n", argv[2]);
		return 1;
	}
	report_failures(rows, summaries);
	auto verdict = [&](const char *met) {
		return std::any_of(summaries.begin(), summaries.end(),
				   [&](const summary &s) { return s.met == met; });
	};
	if (verdict("FAIL"))
		return 1;
	return verdict("NO") ? 2 : 0;
}
