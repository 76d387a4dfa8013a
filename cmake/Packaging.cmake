# Installation of the desktop pieces and the Debian package (cpack -G DEB).
# The executables install themselves (main/ and sim/); this adds the desktop
# entry, the icons, the manual pages and the user's documentation: a README
# for the installed program with its pictures, the changelog and the
# copyright file.
include(GNUInstallDirs)

set(_vizor_src ${PROJECT_SOURCE_DIR})
set(_vizor_packaging ${_vizor_src}/packaging)
set(_vizor_gz_dir ${PROJECT_BINARY_DIR}/packaging)

install(FILES ${_vizor_packaging}/vizor.desktop
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/applications)
install(FILES ${_vizor_src}/main/resources/icon.png
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/icons/hicolor/32x32/apps RENAME vizor.png)
install(FILES ${_vizor_packaging}/vizor-128.png
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/icons/hicolor/128x128/apps RENAME vizor.png)
install(FILES ${_vizor_packaging}/vizor.svg
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/icons/hicolor/scalable/apps)

# Manual pages and the changelog are installed compressed, as Debian wants
# them: gzip -9n (no name, no time stamp), so that the same sources give the
# same bytes. Made at build time; cpack builds before it installs.
find_program(VIZOR_GZIP gzip REQUIRED)
set(_vizor_gz_files "")
function(_vizor_gzip source output)
  add_custom_command(OUTPUT ${_vizor_gz_dir}/${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_vizor_gz_dir}
    COMMAND sh -c "\"$0\" -9n -c \"$1\" > \"$2\"" ${VIZOR_GZIP} ${source} ${_vizor_gz_dir}/${output}
    DEPENDS ${source}
    COMMENT "Compressing ${output}"
    VERBATIM)
  set(_vizor_gz_files ${_vizor_gz_files} ${_vizor_gz_dir}/${output} PARENT_SCOPE)
endfunction()
_vizor_gzip(${_vizor_packaging}/vizor.1 vizor.1.gz)
_vizor_gzip(${_vizor_packaging}/vizor-panel-sim.1 vizor-panel-sim.1.gz)
_vizor_gzip(${_vizor_packaging}/changelog changelog.gz)
add_custom_target(vizor_compressed_docs ALL DEPENDS ${_vizor_gz_files})

install(FILES ${_vizor_gz_dir}/vizor.1.gz ${_vizor_gz_dir}/vizor-panel-sim.1.gz
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The package is built from this tree, so it is a native one: its changelog
# is changelog.gz, in the Debian format, with an entry for this version.
file(STRINGS ${_vizor_packaging}/changelog _vizor_changelog_top LIMIT_COUNT 1)
if(NOT _vizor_changelog_top MATCHES "^vizor \\(${PROJECT_VERSION}\\) ")
  message(WARNING "packaging/changelog has no entry for ${PROJECT_VERSION} at the top: "
    "add one before making a package")
endif()
install(FILES ${_vizor_gz_dir}/changelog.gz ${_vizor_packaging}/copyright
  DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The software centre's description (AppStream): its release is this
# version, dated as the changelog's entry for it. The component's id is
# io.github.vizor.Vizor; its launchable is the desktop entry vizor.desktop.
file(STRINGS ${_vizor_packaging}/changelog _vizor_changelog_date REGEX "^ -- " LIMIT_COUNT 1)
string(REGEX MATCH "([0-9]+) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9])" _vizor_date_match
  "${_vizor_changelog_date}")
set(_vizor_months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
list(FIND _vizor_months "${CMAKE_MATCH_2}" _vizor_month)
if(NOT _vizor_date_match OR _vizor_month LESS 0)
  message(FATAL_ERROR "packaging/changelog: no date in its latest entry's trailer line")
endif()
math(EXPR _vizor_month "${_vizor_month} + 1")
math(EXPR _vizor_day "${CMAKE_MATCH_1}")
string(LENGTH "${_vizor_month}" _len)
if(_len EQUAL 1)
  set(_vizor_month "0${_vizor_month}")
endif()
string(LENGTH "${_vizor_day}" _len)
if(_len EQUAL 1)
  set(_vizor_day "0${_vizor_day}")
endif()
set(VIZOR_RELEASE_DATE "${CMAKE_MATCH_3}-${_vizor_month}-${_vizor_day}")
configure_file(${_vizor_packaging}/io.github.vizor.Vizor.metainfo.xml.in
  ${_vizor_gz_dir}/io.github.vizor.Vizor.metainfo.xml @ONLY)
install(FILES ${_vizor_gz_dir}/io.github.vizor.Vizor.metainfo.xml
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/metainfo)

# The installed README speaks to the user of the installed program
# (packaging/README.user.md; the tree's README.md is for its developers).
# It comes with exactly the pictures it shows, under docs/ as in the tree
# so that its links keep working.
set(_vizor_readme ${_vizor_packaging}/README.user.md)
# Both files are read here: a change to them configures again.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${_vizor_readme} ${_vizor_packaging}/changelog)
install(FILES ${_vizor_readme} DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME README.md)
file(STRINGS ${_vizor_readme} _vizor_readme_pictures REGEX "\\(docs/[^)]+\\)")
set(_vizor_doc_pictures "")
foreach(_line IN LISTS _vizor_readme_pictures)
  string(REGEX MATCHALL "\\(docs/[^)]+\\)" _refs "${_line}")
  foreach(_ref IN LISTS _refs)
    string(REGEX REPLACE "^\\((.*)\\)$" "\\1" _ref "${_ref}")
    if(NOT EXISTS ${_vizor_src}/${_ref})
      message(FATAL_ERROR "packaging/README.user.md shows ${_ref}, which does not exist")
    endif()
    list(APPEND _vizor_doc_pictures ${_vizor_src}/${_ref})
  endforeach()
endforeach()
list(REMOVE_DUPLICATES _vizor_doc_pictures)
if(_vizor_doc_pictures)
  install(FILES ${_vizor_doc_pictures} DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
endif()

# Debian package: vizor_<version>_<arch>.deb in the build directory.
set(CPACK_PACKAGE_NAME vizor)
set(CPACK_PACKAGE_VENDOR "vizor developers")
set(CPACK_PACKAGE_CONTACT "vizor developers <developers@vizor.example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "firmware updater for alarm control panels over a serial line")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "vizor developers <developers@vizor.example.org>")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# CPack puts the summary above this as the synopsis line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"vizor is a desktop tool that updates the firmware of an alarm control panel
through a serial port or USB serial adapter: it reads the panel's
identification, picks the matching firmware image and streams it to the
panel's boot loader. The same updates run on the command line, on several
ports at once.

Serial devices belong to the group dialout: the installer's user must be a
member of it (usermod -aG dialout USER) to open the ports.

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

# bash completion of commands, options, ports and image files.
install(FILES ${_vizor_packaging}/vizor.bash-completion
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions RENAME vizor)
