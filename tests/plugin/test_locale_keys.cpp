// Every text the module asks its locale for is defined in every locale file:
// a key missing from one shows as the key itself in that language's sheet.
// The keys are read from the module's sources when the test runs, so a new
// label is held to every locale without a copy of it here.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct source_file {
	std::string name;
	std::string text; // comments blanked out
};

struct scan_result {
	std::set<std::string> keys;
	std::vector<std::string> unreadable; // calls whose key could not be read
};

// The text with its comments replaced by spaces; string and character
// literals stay as they are, so a "//" inside one is not taken for a comment.
std::string without_comments(const std::string &in)
{
	std::string out = in;
	for (size_t i = 0; i < out.size(); i++) {
		char c = out[i];
		// A quote after a digit separates digits (1'000).
		bool quote =
		    c == '"' || (c == '\'' && (i == 0 || !isalnum((unsigned char)out[i - 1])));
		if (quote) {
			for (i++; i < out.size() && out[i] != c; i++)
				i += out[i] == '\\';
		} else if (out.compare(i, 2, "//") == 0) {
			for (; i < out.size() && out[i] != '\n'; i++)
				out[i] = ' ';
		} else if (out.compare(i, 2, "/*") == 0) {
			size_t end = out.find("*/", i + 2);
			end = end == std::string::npos ? out.size() : end + 2;
			for (; i < end; i++)
				out[i] = out[i] == '\n' ? '\n' : ' ';
			i--;
		}
	}
	return out;
}

std::string trimmed(const std::string &s)
{
	size_t begin = s.find_first_not_of(" \t\r\n");
	size_t end = s.find_last_not_of(" \t\r\n");
	return begin == std::string::npos ? "" : s.substr(begin, end - begin + 1);
}

// What a string literal holds, or nothing when s is not one literal.
std::optional<std::string> literal(const std::string &s)
{
	static const std::regex one(R"re(^"((?:[^"\\]|\\.)*)"$)re");
	std::smatch m;
	if (!std::regex_match(s, m, one))
		return std::nullopt;
	return m[1].str();
}

// The text from the bracket at `open` to its partner, without either.
std::optional<std::string> bracketed(const std::string &text, size_t open)
{
	const char opening = text[open];
	const char closing = opening == '(' ? ')' : '}';
	int depth = 0;
	for (size_t i = open; i < text.size(); i++) {
		if (text[i] == '"') {
			for (i++; i < text.size() && text[i] != '"'; i++)
				i += text[i] == '\\';
		} else if (text[i] == opening) {
			depth++;
		} else if (text[i] == closing && --depth == 0) {
			return text.substr(open + 1, i - open - 1);
		}
	}
	return std::nullopt;
}

// The parts of a list split at its top-level commas.
std::vector<std::string> top_level_items(const std::string &list)
{
	std::vector<std::string> items(1);
	int depth = 0;
	for (size_t i = 0; i < list.size(); i++) {
		char c = list[i];
		if (c == '"') {
			size_t start = i;
			for (i++; i < list.size() && list[i] != '"'; i++)
				i += list[i] == '\\';
			items.back() += list.substr(start, i - start + 1);
			continue;
		}
		depth += (c == '{' || c == '(') - (c == '}' || c == ')');
		if (c == ',' && depth == 0)
			items.emplace_back();
		else
			items.back() += c;
	}
	for (std::string &item : items)
		item = trimmed(item);
	if (!items.empty() && items.back().empty())
		items.pop_back(); // a trailing comma
	return items;
}

// Every match of the pattern's first group across the sources.
std::vector<std::string> find_all(const std::vector<source_file> &sources,
				  const std::string &pattern)
{
	std::vector<std::string> found;
	const std::regex re(pattern);
	for (const source_file &f : sources)
		for (std::sregex_iterator it(f.text.begin(), f.text.end(), re), end; it != end;
		     ++it)
			found.push_back((*it)[1].str());
	return found;
}

// A constant defined as one string literal (`name = "..."`, `name[] = "..."`,
// `name{"..."}`), when every definition of it agrees.
std::optional<std::string> constant_value(const std::vector<source_file> &sources,
					  const std::string &name)
{
	std::vector<std::string> values = find_all(
	    sources, "\\b" + name + R"re(\s*(?:\[\s*\])?\s*(?:=|\{)\s*("(?:[^"\\]|\\.)*"))re");
	std::set<std::string> distinct(values.begin(), values.end());
	if (distinct.size() != 1)
		return std::nullopt;
	return literal(*distinct.begin());
}

// The field names of a struct, in order.
std::vector<std::string> struct_fields(const std::vector<source_file> &sources,
				       const std::string &type)
{
	std::vector<std::string> bodies =
	    find_all(sources, "struct\\s+" + type + R"re(\s*\{([^}]*)\})re");
	if (bodies.size() != 1)
		return {};
	std::vector<std::string> fields;
	static const std::regex last_name(R"re((\w+)\s*(?:\[[^\]]*\])?\s*(?:=.*)?$)re");
	std::stringstream body(bodies[0]);
	for (std::string decl; std::getline(body, decl, ';');) {
		std::smatch m;
		std::string d = trimmed(decl);
		if (!d.empty() && std::regex_search(d, m, last_name))
			fields.push_back(m[1].str());
	}
	return fields;
}

// The keys of `var.field` where var walks a table of structs
// (`for (const T &var : table)`, `T table[] = {{...}, ...}`): that field of
// every row, each of which must be a string literal.
std::optional<std::vector<std::string>> table_column(const std::vector<source_file> &sources,
						     const std::string &var,
						     const std::string &field)
{
	std::vector<std::string> tables =
	    find_all(sources, R"re(for\s*\([^:;()]*\b)re" + var + R"re(\s*:\s*(\w+)\s*\))re");
	std::set<std::string> table(tables.begin(), tables.end());
	if (table.size() != 1)
		return std::nullopt;
	const std::string name = *table.begin();
	std::vector<std::string> types =
	    find_all(sources, R"re((\w+)\s+)re" + name + R"re(\s*\[[^\]]*\]\s*=\s*\{)re");
	if (types.size() != 1)
		return std::nullopt;
	std::vector<std::string> fields = struct_fields(sources, types[0]);
	auto at = std::find(fields.begin(), fields.end(), field);
	if (at == fields.end())
		return std::nullopt;
	const size_t column = size_t(at - fields.begin());

	const std::regex start("\\b" + name + R"re(\s*\[[^\]]*\]\s*=\s*(\{))re");
	for (const source_file &f : sources) {
		std::smatch m;
		if (!std::regex_search(f.text, m, start))
			continue;
		std::optional<std::string> rows = bracketed(f.text, size_t(m.position(1)));
		if (!rows)
			return std::nullopt;
		std::vector<std::string> keys;
		for (const std::string &row : top_level_items(*rows)) {
			std::optional<std::string> cells =
			    !row.empty() && row.front() == '{' ? bracketed(row, 0) : std::nullopt;
			std::vector<std::string> items =
			    cells ? top_level_items(*cells) : std::vector<std::string>{};
			std::optional<std::string> key =
			    column < items.size() ? literal(items[column]) : std::nullopt;
			if (!key)
				return std::nullopt;
			keys.push_back(*key);
		}
		if (keys.empty())
			return std::nullopt;
		return keys;
	}
	return std::nullopt;
}

// The keys one call's argument stands for: a literal, a string constant, or
// a string field of a table's rows.
std::optional<std::vector<std::string>> keys_of(const std::vector<source_file> &sources,
						const std::string &argument)
{
	if (std::optional<std::string> key = literal(argument))
		return std::vector<std::string>{*key};
	static const std::regex constant(R"re(^(?:\w+::)*(\w+)$)re");
	static const std::regex member(R"re(^(\w+)\s*(?:\.|->)\s*(\w+)$)re");
	std::smatch m;
	if (std::regex_match(argument, m, constant)) {
		if (std::optional<std::string> key = constant_value(sources, m[1].str()))
			return std::vector<std::string>{*key};
		return std::nullopt;
	}
	if (std::regex_match(argument, m, member))
		return table_column(sources, m[1].str(), m[2].str());
	return std::nullopt;
}

// Whether the text between a function's brackets declares a parameter
// (`const char *key`, `std::string_view key`) rather than passes a value.
bool declares_parameter(const std::string &argument)
{
	static const std::regex parameter(
	    R"re(^(?:const\s+)?[\w:]+(?:<[^>]*>)?(?:\s*[*&]+\s*|\s+)\w+$)re");
	return std::regex_match(argument, parameter);
}

// Every module_text call in the sources; its declaration and definition
// (the name right after a return type's `*`, or a parameter between the
// brackets) are no calls.
scan_result scan_module_text_keys(const std::vector<source_file> &sources)
{
	scan_result result;
	static const std::regex call(R"re((\*\s*)?\bmodule_text\s*\()re");
	for (const source_file &f : sources) {
		for (std::sregex_iterator it(f.text.begin(), f.text.end(), call), end; it != end;
		     ++it) {
			if ((*it)[1].matched)
				continue;
			size_t open = size_t(it->position(0) + it->length(0) - 1);
			std::optional<std::string> argument = bracketed(f.text, open);
			if (argument && declares_parameter(trimmed(*argument)))
				continue;
			std::optional<std::vector<std::string>> keys =
			    argument ? keys_of(sources, trimmed(*argument)) : std::nullopt;
			if (!keys) {
				result.unreadable.push_back(f.name + ": module_text(" +
							    argument.value_or("...") + ")");
				continue;
			}
			result.keys.insert(keys->begin(), keys->end());
		}
	}
	return result;
}

std::string read_file(const fs::path &path)
{
	std::ifstream in(path, std::ios::binary);
	std::stringstream text;
	text << in.rdbuf();
	return text.str();
}

std::vector<source_file> plugin_sources()
{
	std::vector<source_file> sources;
	for (const fs::directory_entry &e :
	     fs::recursive_directory_iterator(QUORVEL_PLUGIN_SOURCE_DIR)) {
		std::string ext = e.path().extension().string();
		if (e.is_regular_file() && (ext == ".cpp" || ext == ".h"))
			sources.push_back(
			    {e.path().filename().string(), without_comments(read_file(e.path()))});
	}
	return sources;
}

// A locale file's keys and texts (`Key="text"` a line).
std::map<std::string, std::string> locale_texts(const fs::path &path)
{
	std::map<std::string, std::string> texts;
	std::stringstream lines(read_file(path));
	for (std::string line; std::getline(lines, line);) {
		size_t eq = line.find('=');
		std::string key = trimmed(line.substr(0, eq));
		if (eq == std::string::npos || key.empty() || key[0] == '#' || key[0] == ';')
			continue;
		std::string text = trimmed(line.substr(eq + 1));
		if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
			text = text.substr(1, text.size() - 2);
		texts[key] = text;
	}
	return texts;
}

// The scan reads each form of key the module's calls take, and refuses a
// call it cannot read instead of passing over it.
TEST(locale_keys, scan_reads_literals_constants_and_table_columns)
{
	const std::vector<source_file> sources = {
	    {"a.h", without_comments("std::string module_text(std::string_view key);\n"
				     "inline constexpr const char *group_label = \"Group\";\n"
				     "struct row { int value; const char *label; };\n")},
	    {"a.cpp", without_comments(
			  "// module_text(\"Commented\")\n"
			  "const char *module_text(const char *key) { return key; }\n"
			  "constexpr row rows[] = {\n  {1, \"Row.One\"},\n  {2, \"Row.Two\"},\n};\n"
			  "void f() {\n  module_text(\"Literal\");\n  module_text(group_label);\n"
			  "  for (const row &r : rows)\n    module_text(r.label);\n"
			  "  module_text(flag ? \"Yes\" : \"No\");\n}\n")},
	};
	scan_result scan = scan_module_text_keys(sources);
	EXPECT_EQ(scan.keys, (std::set<std::string>{"Literal", "Group", "Row.One", "Row.Two"}));
	ASSERT_EQ(scan.unreadable.size(), 1u);
	EXPECT_NE(scan.unreadable[0].find("flag ?"), std::string::npos) << scan.unreadable[0];
}

TEST(locale_keys, every_key_the_module_asks_for_is_in_every_locale_file)
{
	scan_result scan = scan_module_text_keys(plugin_sources());
	for (const std::string &call : scan.unreadable)
		ADD_FAILURE() << "a module_text call whose key the scan cannot read: " << call;
	ASSERT_FALSE(scan.keys.empty())
	    << "no module_text key found in " << QUORVEL_PLUGIN_SOURCE_DIR;

	std::vector<fs::path> locales;
	for (const fs::directory_entry &e : fs::directory_iterator(QUORVEL_LOCALE_DIR))
		if (e.path().extension() == ".ini")
			locales.push_back(e.path());
	ASSERT_TRUE(
	    std::count(locales.begin(), locales.end(), fs::path(QUORVEL_LOCALE_DIR) / "en-US.ini"))
	    << "no en-US.ini in " << QUORVEL_LOCALE_DIR;

	for (const fs::path &locale : locales) {
		SCOPED_TRACE(locale.filename().string());
		std::map<std::string, std::string> texts = locale_texts(locale);
		for (const std::string &key : scan.keys) {
			auto text = texts.find(key);
			if (text == texts.end())
				ADD_FAILURE() << "no text for " << key;
			else if (text->second.empty())
				ADD_FAILURE() << "an empty text for " << key;
		}
	}
}

} // namespace
