# Install rules for the two layouts OBS searches on Linux, one install
# component each; QUORVEL_INSTALL_LAYOUT picks the one a plain install uses.
#
#   user:   <prefix>/quorvel-transition/bin/64bit/quorvel-transition.so
#           <prefix>/quorvel-transition/data/...
#           (prefix normally ~/.config/obs-studio/plugins)
#   system: <prefix>/lib/<multiarch>/obs-plugins/quorvel-transition.so
#           <prefix>/share/obs/obs-plugins/quorvel-transition/...
#           (prefix normally /usr)
#
# Either can be installed explicitly: cmake --install BUILD --component system

if(NOT QUORVEL_INSTALL_LAYOUT MATCHES "^(user|system)$")
	message(FATAL_ERROR "QUORVEL_INSTALL_LAYOUT must be 'user' or 'system'")
endif()

if(CMAKE_LIBRARY_ARCHITECTURE)
	set(quorvel_system_module_dir lib/${CMAKE_LIBRARY_ARCHITECTURE}/obs-plugins)
else()
	set(quorvel_system_module_dir lib/obs-plugins)
endif()

foreach(layout user system)
	if(layout STREQUAL "user")
		set(module_dir quorvel-transition/bin/64bit)
		set(data_dir quorvel-transition/data)
	else()
		set(module_dir ${quorvel_system_module_dir})
		set(data_dir share/obs/obs-plugins/quorvel-transition)
	endif()
	if(layout STREQUAL QUORVEL_INSTALL_LAYOUT)
		set(exclude "")
	else()
		set(exclude EXCLUDE_FROM_ALL)
	endif()
	install(TARGETS quorvel-transition LIBRARY DESTINATION ${module_dir}
		COMPONENT ${layout} ${exclude})
	install(DIRECTORY ${CMAKE_SOURCE_DIR}/data/ DESTINATION ${data_dir}
		COMPONENT ${layout} ${exclude})
endforeach()
