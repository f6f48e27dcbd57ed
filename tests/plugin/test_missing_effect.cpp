// Without its effect file the module creates no transition and says why.

#include "module-test.h"

#include <filesystem>

namespace {

class missing_effect : public module_test {
      protected:
	void SetUp() override
	{
		std::filesystem::path data = fixtures::temp_dir() + "/data-without-effect";
		std::filesystem::remove_all(data);
		std::filesystem::copy(QUORVEL_MODULE_DATA, data,
				      std::filesystem::copy_options::recursive);
		std::filesystem::remove(data / "quorvel_transition.effect");
		module_data = data.string();
		module_test::SetUp();
	}
};

TEST_F(missing_effect, create_gives_no_transition_and_one_error)
{
	// The host keeps a source object, but the module gave it no transition.
	obs_source_t *t = make_transition(fixtures::clip("ten_frames.mp4"));
	EXPECT_TRUE(t == nullptr || obs_obj_get_data(t) == nullptr);
	EXPECT_EQ(host->count_logs("Could not find quorvel_transition.effect"), 1u);
}

} // namespace
