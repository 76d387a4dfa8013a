# Installation of the desktop pieces and the Debian package (cpack -G DEB).
# The executables install themselves (main/ and sim/); this adds the desktop
# entry, the icons and the README with its pictures.
include(GNUInstallDirs)

set(_vizor_src ${PROJECT_SOURCE_DIR})

install(FILES ${_vizor_src}/packaging/vizor.desktop
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/applications)
install(FILES ${_vizor_src}/main/resources/icon.png
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/icons/hicolor/32x32/apps RENAME vizor.png)
install(FILES ${_vizor_src}/packaging/vizor-128.png
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/icons/hicolor/128x128/apps RENAME vizor.png)

install(FILES ${_vizor_src}/packaging/vizor.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# README.md and exactly the pictures it shows, under docs/ as in the tree so
# that its links keep working.
install(FILES ${_vizor_src}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
file(STRINGS ${_vizor_src}/README.md _vizor_readme_pictures REGEX "\\(docs/[^)]+\\)")
set(_vizor_doc_pictures "")
foreach(_line IN LISTS _vizor_readme_pictures)
  string(REGEX MATCHALL "\\(docs/[^)]+\\)" _refs "${_line}")
  foreach(_ref IN LISTS _refs)
    string(REGEX REPLACE "^\\((.*)\\)$" "\\1" _ref "${_ref}")
    if(NOT EXISTS ${_vizor_src}/${_ref})
      message(FATAL_ERROR "README.md shows ${_ref}, which does not exist")
    endif()
    list(APPEND _vizor_doc_pictures ${_vizor_src}/${_ref})
  endforeach()
endforeach()
list(REMOVE_DUPLICATES _vizor_doc_pictures)
install(FILES ${_vizor_doc_pictures} DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)

# Debian package: vizor_<version>_<arch>.deb in the build directory.
set(CPACK_PACKAGE_NAME vizor)
set(CPACK_PACKAGE_VENDOR "vizor developers")
set(CPACK_PACKAGE_CONTACT "vizor developers <vizor@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "firmware updater for alarm control panels over a serial line")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "vizor developers <vizor@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# CPack puts the summary above this as the synopsis line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"vizor is a desktop tool that updates the firmware of an alarm control panel
through a serial port or USB serial adapter: it reads the panel's
identification, picks the matching firmware image from Data/ in its working
directory and streams it to the panel's boot loader.

Serial devices belong to the group dialout: the installer's user must be a
member of it (adduser USER dialout) to open the ports.

The package also holds vizor-panel-sim, a simulated panel on a
pseudo-terminal for trying the tool without hardware.")
# Qt 6 Widgets, libjpeg and the C++ runtime come from dpkg-shlibdeps. Qt
# loads its platform plugin at run time, which shlibdeps cannot see; the
# xcb plugin ships in libqt6gui6, which shlibdeps finds through vizor's own
# link to Qt6Gui (scripts/test-package checks that it stays so). The
# window asks for the font Liberation Sans, a run-time need as well.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-liberation | fonts-liberation2")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${_vizor_src}/packaging/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

include(CPack)
