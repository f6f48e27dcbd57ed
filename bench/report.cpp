// Turns the samples that bench/run collected into its one table and a JSON
// file for comparison between commits:
//
//	bench_report SAMPLES JSON_OUT [KEY=VALUE...]
//
// SAMPLES holds tab-separated lines, in the order rows are to be printed:
//	R  id  label  unit  reference-label  target-kind  target-value
//	S  id  ours|ref  value
//	F  id  reason          (the row failed: e.g. counts differ)
// Target kinds: median_le, p99_le, max_le, ratio_le (median over the
// reference's median), max_ratio_le (largest sample over the reference's
// median), none. KEY=VALUE pairs describe the run (machine, commit) and go
// into the JSON as they are.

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

struct stats {
	size_t n = 0;
	double median = NAN;
	double p99 = NAN;
	double min = NAN;
	double max = NAN;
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
	std::vector<std::string> failures;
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

struct verdict {
	std::string target; // as printed
	std::string met;    // yes, NO, FAIL or empty
};

verdict judge(const row &r, const stats &ours, const stats &ref, double ratio)
{
	verdict v;
	if (!r.failures.empty()) {
		v.target = r.target_kind == "none" ? "" : "see JSON";
		v.met = "FAIL";
		return v;
	}
	const std::string &k = r.target_kind;
	double value = NAN;
	std::string what;
	if (k == "median_le") {
		value = ours.median;
		what = "median <= ";
	} else if (k == "p99_le") {
		value = ours.p99;
		what = "p99 <= ";
	} else if (k == "max_le") {
		value = ours.max;
		what = "max <= ";
	} else if (k == "ratio_le") {
		value = ratio;
		what = "ratio <= ";
	} else if (k == "max_ratio_le") {
		value = ref.n ? ours.max / ref.median : NAN;
		what = "max/ref <= ";
	} else {
		return v;
	}
	v.target = what + number(r.target_value);
	if (std::isnan(value))
		v.met = "FAIL";
	else
		v.met = value <= r.target_value + 1e-9 ? "yes" : "NO";
	return v;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 3) {
		fprintf(stderr, "usage: %s SAMPLES JSON_OUT [KEY=VALUE...]\n", argv[0]);
		return 2;
	}
	std::ifstream in(argv[1]);
	if (!in) {
		fprintf(stderr, "cannot read %s\n", argv[1]);
		return 1;
	}
	std::vector<row> rows;
	std::map<std::string, size_t> index;
	std::string line;
	while (std::getline(in, line)) {
		std::vector<std::string> f = split_tabs(line);
		if (f.size() < 3)
			continue;
		if (f[0] == "R" && f.size() >= 7) {
			row r;
			r.id = f[1];
			r.label = f[2];
			r.unit = f[3];
			r.reference_label = f[4];
			r.target_kind = f[5];
			r.target_value = std::strtod(f[6].c_str(), nullptr);
			index[r.id] = rows.size();
			rows.push_back(r);
			continue;
		}
		auto it = index.find(f[1]);
		if (it == index.end()) {
			fprintf(stderr, "sample for unknown row %s\n", f[1].c_str());
			continue;
		}
		row &r = rows[it->second];
		if (f[0] == "S" && f.size() >= 4) {
			char *end = nullptr;
			double v = std::strtod(f[3].c_str(), &end);
			if (end == f[3].c_str() || std::isnan(v)) {
				r.failures.push_back("not a number: " + f[3]);
				continue;
			}
			(f[2] == "ref" ? r.ref : r.ours).push_back(v);
		} else if (f[0] == "F") {
			r.failures.push_back(f[2]);
		}
	}

	// The table.
	const char *head[] = {
	    "row",   "unit",   "n",  "median", "p99", "min-max", "reference median",
	    "ratio", "target", "met"};
	std::vector<std::vector<std::string>> cells;
	cells.push_back(std::vector<std::string>(std::begin(head), std::end(head)));
	std::ostringstream json;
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
	int failed = 0;
	for (size_t i = 0; i < rows.size(); i++) {
		const row &r = rows[i];
		stats ours = summarise(r.ours);
		stats ref = summarise(r.ref);
		double ratio = ref.n && ref.median != 0.0 ? ours.median / ref.median : NAN;
		verdict v = judge(r, ours, ref, ratio);
		if (v.met == "FAIL")
			failed++;
		std::string reference = ref.n ? number(ref.median) : r.reference_label;
		if (ref.n && !r.reference_label.empty())
			reference += " (" + r.reference_label + ")";
		cells.push_back({r.label, r.unit, std::to_string(ours.n), number(ours.median),
				 number(ours.p99), number(ours.min) + " - " + number(ours.max),
				 reference, ratio == ratio ? number(ratio) : "-", v.target, v.met});

		auto series = [&](const char *name, const stats &s,
				  const std::vector<double> &all) {
			json << "      " << json_string(name) << ": {\"n\": " << s.n
			     << ", \"median\": " << json_number(s.median)
			     << ", \"p99\": " << json_number(s.p99)
			     << ", \"min\": " << json_number(s.min)
			     << ", \"max\": " << json_number(s.max);
			if (all.size() <= 64) {
				json << ", \"samples\": [";
				for (size_t k = 0; k < all.size(); k++)
					json << (k ? ", " : "") << json_number(all[k]);
				json << "]";
			}
			json << "},\n";
		};
		json << "    {\"id\": " << json_string(r.id)
		     << ", \"label\": " << json_string(r.label)
		     << ", \"unit\": " << json_string(r.unit) << ",\n";
		series("ours", ours, r.ours);
		if (ref.n)
			series("reference", ref, r.ref);
		json << "      \"reference_label\": " << json_string(r.reference_label)
		     << ", \"ratio\": " << json_number(ratio)
		     << ", \"target\": " << json_string(v.target)
		     << ", \"met\": " << json_string(v.met) << ", \"failures\": [";
		for (size_t k = 0; k < r.failures.size(); k++)
			json << (k ? ", " : "") << json_string(r.failures[k]);
		json << "]}" << (i + 1 < rows.size() ? "," : "") << "\n";
	}
	json << "  ]\n}\n";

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

	std::ofstream out(argv[2]);
	out << json.str();
	if (!out) {
		fprintf(stderr, "cannot write %s\n", argv[2]);
		return 1;
	}
	for (const row &r : rows)
		for (const std::string &f : r.failures)
			fprintf(stderr, "row %s failed: %s\n", r.id.c_str(), f.c_str());
	return failed ? 1 : 0;
}
