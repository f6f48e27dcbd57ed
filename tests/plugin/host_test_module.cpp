// Two small libraries for the host's module-loading errors: built with
// QUORVEL_TEST_MODULE_EXPORTS it is a module whose load refuses, without it a
// shared library that is no module at all.
#include <obs-module.h>

#ifdef QUORVEL_TEST_MODULE_EXPORTS

OBS_DECLARE_MODULE()

MODULE_EXPORT bool obs_module_load(void);
bool obs_module_load(void)
{
	blog(LOG_WARNING, "host test module refuses to load");
	return false;
}

#else

extern "C" __attribute__((visibility("default"))) int host_test_library_answer(void);
int host_test_library_answer(void)
{
	return 42;
}

#endif
