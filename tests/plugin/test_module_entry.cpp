// The module as the host sees it: the type it registers, its display name
// and the locale tables.

#include "module-test.h"

#include <dlfcn.h>

#include <set>
#include <string>

namespace {

std::set<std::string> registered_types()
{
	std::set<std::string> ids;
	const char *id;
	for (size_t i = 0; obs_enum_input_types(i, &id); i++)
		ids.insert(std::string("input:") + id);
	for (size_t i = 0; obs_enum_filter_types(i, &id); i++)
		ids.insert(std::string("filter:") + id);
	for (size_t i = 0; obs_enum_transition_types(i, &id); i++)
		ids.insert(std::string("transition:") + id);
	return ids;
}

// The module's own export, looked up in the copy the host has loaded.
template <typename F> F module_export(const char *name)
{
	void *handle = dlopen(QUORVEL_MODULE_BINARY, RTLD_NOW | RTLD_NOLOAD);
	EXPECT_NE(handle, nullptr);
	if (!handle)
		return nullptr;
	auto fn = reinterpret_cast<F>(dlsym(handle, name));
	dlclose(handle); // drops only the reference taken above
	return fn;
}

class module_entry : public module_test {
      protected:
	void SetUp() override
	{
		load_default_module = false;
		module_test::SetUp();
	}
};

TEST_F(module_entry, registers_exactly_one_transition_type)
{
	std::set<std::string> before = registered_types();
	load_module(module_data);
	std::set<std::string> after = registered_types();

	std::set<std::string> added;
	for (const std::string &id : after)
		if (!before.count(id))
			added.insert(id);
	// Beside it only the hidden source that carries the clip's sound.
	EXPECT_EQ(added, (std::set<std::string>{"input:quorvel_clip_sound",
						"transition:quorvel_transition"}));
	EXPECT_TRUE(obs_get_source_output_flags("quorvel_clip_sound") & OBS_SOURCE_CAP_DISABLED);
	EXPECT_EQ(obs_source_get_display_name("quorvel_transition"),
		  std::string("Quorvel Clip Transition"));

	auto ver = module_export<uint32_t (*)()>("obs_module_ver");
	ASSERT_NE(ver, nullptr);
	EXPECT_EQ(ver(), uint32_t(LIBOBS_API_VER));
}

TEST_F(module_entry, second_locale_replaces_the_first)
{
	load_module(module_data);
	auto set_locale = module_export<void (*)(const char *)>("obs_module_set_locale");
	auto free_locale = module_export<void (*)()>("obs_module_free_locale");
	ASSERT_TRUE(set_locale && free_locale);

	set_locale("de-DE");
	EXPECT_EQ(obs_source_get_display_name("quorvel_transition"),
		  std::string("Quorvel-Clip-Übergang"));
	set_locale("en-US");
	EXPECT_EQ(obs_source_get_display_name("quorvel_transition"),
		  std::string("Quorvel Clip Transition"));

	// Without a table every text is its key; freeing twice is harmless.
	free_locale();
	EXPECT_EQ(obs_source_get_display_name("quorvel_transition"),
		  std::string("QuorvelTransition"));
	free_locale();
	set_locale("en-US");
}

TEST_F(module_entry, loads_from_the_installed_user_layout)
{
	const char *prefix = getenv("QUORVEL_INSTALLED_PREFIX");
	if (!prefix)
		GTEST_SKIP() << "set QUORVEL_INSTALLED_PREFIX to check an installed copy";
	std::string base = std::string(prefix) + "/quorvel-transition";
	std::string error;
	obs_module_t *installed =
	    host->load_module(base + "/bin/64bit/quorvel-transition.so", base + "/data", &error);
	ASSERT_TRUE(installed) << error;
	obs_source_t *t = make_transition("");
	ASSERT_NE(t, nullptr);
	EXPECT_EQ(setting_int(t, frame_count_key), 1);
}

} // namespace
