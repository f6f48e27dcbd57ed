# Tests of the transition module.

# Gives a host test what it needs to run the module from the build tree.
function(quorvel_module_test_setup name)
	target_link_libraries(${name} PRIVATE fixture_clips)
	# The plug-in's headers for its settings keys only.
	target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/plugin
		${PROJECT_SOURCE_DIR}/plugin)
	target_compile_definitions(${name} PRIVATE
		QUORVEL_MODULE_BINARY="$<TARGET_FILE:quorvel-transition>"
		QUORVEL_MODULE_DATA="${QUORVEL_BUILD_PLUGIN_DIR}/data")
	add_dependencies(${name} quorvel-transition)
endfunction()

foreach(name test_module_entry test_transition test_missing_effect)
	quorvel_host_test(${name} ${name}.cpp LABELS module)
	quorvel_module_test_setup(${name})
endforeach()

# Settings beside the clip path, watched end to end like a clip run.
quorvel_host_test(test_settings test_settings.cpp LABELS module)
quorvel_module_test_setup(test_settings)
target_include_directories(test_settings PRIVATE ${PROJECT_SOURCE_DIR}/tests/e2e)

# Module code that needs no host: the probe, the audio weights, the order
# of standbys, the conversion, the due picture's and the cut's arithmetic,
# the schedule of clips of variable rate.
foreach(name test_clip_probe test_clip_schedule test_audio_mix test_clip_runs
		test_picture_converter test_picture_arithmetic)
	add_executable(${name} ${name}.cpp)
	target_link_libraries(${name} PRIVATE plugin_core fixture_clips GTest::gtest_main)
	gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS module)
endforeach()

# The clip store: real clips filled through the engine, without a host.
add_executable(test_clip_store test_clip_store.cpp)
target_link_libraries(test_clip_store PRIVATE plugin_core fixture_clips GTest::gtest_main)
gtest_discover_tests(test_clip_store DISCOVERY_TIMEOUT 60 PROPERTIES LABELS module)

# Every locale key the module's sources ask for, in every locale file; the
# sources are read when the test runs.
add_executable(test_locale_keys test_locale_keys.cpp)
target_link_libraries(test_locale_keys PRIVATE GTest::gtest_main)
target_compile_definitions(test_locale_keys PRIVATE
	QUORVEL_PLUGIN_SOURCE_DIR="${PROJECT_SOURCE_DIR}/plugin"
	QUORVEL_LOCALE_DIR="${PROJECT_SOURCE_DIR}/data/locale")
gtest_discover_tests(test_locale_keys DISCOVERY_TIMEOUT 60 PROPERTIES LABELS module)

# The sound settings' reader, linked with the core alone.
add_executable(test_sound_settings test_sound_settings.cpp)
target_link_libraries(test_sound_settings PRIVATE plugin_core GTest::gtest_main)
gtest_discover_tests(test_sound_settings DISCOVERY_TIMEOUT 60 PROPERTIES LABELS module)

# Both install layouts, and the module loaded from the installed per-user one.
add_test(NAME install_layouts
	COMMAND ${PROJECT_SOURCE_DIR}/scripts/with-display
		${CMAKE_CURRENT_SOURCE_DIR}/check-install-layouts ${CMAKE_BINARY_DIR}
		$<TARGET_FILE:test_module_entry>)
set_tests_properties(install_layouts PROPERTIES LABELS "host;module" TIMEOUT 300
	ENVIRONMENT "LSAN_OPTIONS=suppressions=${QUORVEL_HOST_LSAN_SUPPRESSIONS}:print_suppressions=0")
