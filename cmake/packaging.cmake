# A Debian package of the system-wide layout (see cmake/install.cmake):
# the module under /usr/lib/<multiarch>/obs-plugins, its data under
# /usr/share/obs/obs-plugins/quorvel-transition, and the preview renderer
# with its sample. Made from a build folder with
#
#   cpack -G DEB
#
# The package depends on the libobs and FFmpeg libraries the files were
# linked against, as dpkg-shlibdeps finds them.

set(CPACK_PACKAGE_NAME obs-quorvel-transition)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Quorvel")
set(CPACK_PACKAGE_CONTACT "Quorvel maintainers <quorvel@localhost>"
	CACHE STRING "Maintainer named in the Debian package")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "OBS Studio transition that plays a video clip over the switch")
set(CPACK_PACKAGE_DESCRIPTION
	"A scene transition for OBS Studio that plays a video clip (WebM or MOV with\n"
	"alpha works best) over the switch and cuts from the old scene to the new one\n"
	"at a chosen clip picture. Includes quorvel-preview, which renders a switch\n"
	"to pictures and a video without opening OBS.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

# Only the system component, as one package.
set(CPACK_COMPONENTS_ALL system)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Debug info stays in the build tree.
set(CPACK_STRIP_FILES ON)
# OBS loads the module; the preview needs an X server, a private one when
# there is no desktop.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "obs-studio")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "xvfb")

include(CPack)
