# What a Linux desktop knows the app by: its menu entry, its icon at the icon
# theme's sizes, its AppStream metadata; where an install puts every file; and
# the Debian package made of exactly those files (`cpack -G DEB`).
set(LUMAVESTA_APP_ID com.lumavesta.desktop)
set(LUMAVESTA_BIN_DIR bin)
# A private module, not a library for others to link: a folder of its own, below the
# multiarch folder where there is one (not on the linker's path, so no ldconfig).
if(CMAKE_LIBRARY_ARCHITECTURE)
  set(LUMAVESTA_MODULE_DIR lib/${CMAKE_LIBRARY_ARCHITECTURE}/lumavesta)
else()
  set(LUMAVESTA_MODULE_DIR lib/lumavesta)
endif()
set(LUMAVESTA_DOC_DIR share/doc/lumavesta)
# The repository names no address; a release build gives its own.
set(LUMAVESTA_MAINTAINER "Lumavesta developers <developers@lumavesta.invalid>" CACHE STRING
  "The Debian package's Maintainer, as Name <address>")

# ---- icons, made at build time from the one stored image --------------------
set(ICON_SOURCE ${CMAKE_SOURCE_DIR}/ui/public/icon-512.png)
if(NOT EXISTS ${ICON_SOURCE})
  message(FATAL_ERROR "The app's icon ${ICON_SOURCE} is missing: the desktop icons are made from it.")
endif()
set(ICON_SIZES 16 24 32 48 64 128 256 512)
set(ICON_DIR ${CMAKE_BINARY_DIR}/icons)
pkg_check_modules(GDK_PIXBUF REQUIRED IMPORTED_TARGET gdk-pixbuf-2.0)
add_executable(make_icons ${CMAKE_SOURCE_DIR}/cmake/make_icons.c)
target_link_libraries(make_icons PRIVATE PkgConfig::GDK_PIXBUF)
set(ICON_FILES "")
foreach(size IN LISTS ICON_SIZES)
  list(APPEND ICON_FILES ${ICON_DIR}/${size}x${size}/apps/${LUMAVESTA_APP_ID}.png)
endforeach()
add_custom_command(
  OUTPUT ${ICON_FILES}
  COMMAND make_icons ${ICON_SOURCE} ${ICON_DIR} ${LUMAVESTA_APP_ID} ${ICON_SIZES}
  DEPENDS make_icons ${ICON_SOURCE}
  COMMENT "Making the desktop icons from ui/public/icon-512.png"
  VERBATIM)
add_custom_target(lumavesta_icons ALL DEPENDS ${ICON_FILES})

# The project's version and its release date.
configure_file(${CMAKE_SOURCE_DIR}/data/${LUMAVESTA_APP_ID}.metainfo.xml.in
  ${CMAKE_BINARY_DIR}/${LUMAVESTA_APP_ID}.metainfo.xml @ONLY)
execute_process(COMMAND date -u -d ${LUMAVESTA_RELEASE_DATE} +%s OUTPUT_VARIABLE LUMAVESTA_RELEASE_EPOCH
  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND date -u -R -d ${LUMAVESTA_RELEASE_DATE} OUTPUT_VARIABLE LUMAVESTA_RELEASE_RFC2822
  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)

# ---- the documents Debian asks of a package -----------------------------------------
# The man page is made from what --help and --version print, dated by the release.
find_program(HELP2MAN help2man REQUIRED)
find_program(GZIP gzip REQUIRED)
set(MAN_PAGE ${CMAKE_BINARY_DIR}/lumavesta.1)
add_custom_command(
  OUTPUT ${MAN_PAGE}.gz
  COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${LUMAVESTA_RELEASE_EPOCH}
          ${HELP2MAN} --no-info --section 1 --output ${MAN_PAGE}
          --name "AI creation of images and texts through your own model service" $<TARGET_FILE:lumavesta>
  COMMAND ${GZIP} -9nf ${MAN_PAGE}
  DEPENDS lumavesta
  COMMENT "Making the man page from lumavesta --help"
  VERBATIM)
configure_file(${CMAKE_SOURCE_DIR}/data/changelog.in ${CMAKE_BINARY_DIR}/changelog @ONLY)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/changelog.gz
  COMMAND ${GZIP} -9nkf ${CMAKE_BINARY_DIR}/changelog
  DEPENDS ${CMAKE_BINARY_DIR}/changelog
  VERBATIM)
add_custom_target(lumavesta_docs ALL DEPENDS ${MAN_PAGE}.gz ${CMAKE_BINARY_DIR}/changelog.gz)

# ---- install layout -------------------------------------------------------------
# `cmake --install build --strip --prefix P`. The executable finds the module by
# its place relative to itself, so any prefix works, spaces and all.
install(TARGETS lumavesta RUNTIME DESTINATION ${LUMAVESTA_BIN_DIR})
install(TARGETS lumavesta_window LIBRARY DESTINATION ${LUMAVESTA_MODULE_DIR}
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(TARGETS lumavesta_web_process LIBRARY DESTINATION ${LUMAVESTA_MODULE_DIR}/web-extensions
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES ${CMAKE_SOURCE_DIR}/data/${LUMAVESTA_APP_ID}.desktop DESTINATION share/applications)
foreach(size IN LISTS ICON_SIZES)
  install(FILES ${ICON_DIR}/${size}x${size}/apps/${LUMAVESTA_APP_ID}.png
    DESTINATION share/icons/hicolor/${size}x${size}/apps)
endforeach()
install(FILES ${CMAKE_BINARY_DIR}/${LUMAVESTA_APP_ID}.metainfo.xml DESTINATION share/metainfo)
install(FILES ${MAN_PAGE}.gz DESTINATION share/man/man1)
install(FILES ${CMAKE_SOURCE_DIR}/data/copyright ${CMAKE_BINARY_DIR}/changelog.gz DESTINATION ${LUMAVESTA_DOC_DIR})

file(RELATIVE_PATH module_from_bin /${LUMAVESTA_BIN_DIR} /${LUMAVESTA_MODULE_DIR})
target_compile_definitions(lumavesta PRIVATE LUMAVESTA_WINDOW_MODULE_DIR="${module_from_bin}")

# ---- the Debian package -----------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lumavesta)
set(CPACK_PACKAGE_VENDOR Lumavesta)
set(CPACK_PACKAGE_CONTACT "${LUMAVESTA_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "AI creation of images and texts through your own model service")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "A desktop application for AI-assisted creation of images and texts,
with a user interface in Simplified Chinese. Users bring their own model
service: an OpenAI-compatible relay station, and optionally a DeepSeek key.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The debug info goes to lumavesta-dbgsym, found by build id; the package's files keep
# none, nor the compiler's .comment (cmake/StripComment.cmake).
set(CPACK_STRIP_FILES OFF)
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/StripComment.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/DbgsymPackage.cmake)
# Archive times are the last commit's (SOURCE_DATE_EPOCH), so one build packs to the same bytes.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/CPackProject.cmake)
configure_file(${CMAKE_SOURCE_DIR}/cmake/CPackProject.cmake.in ${CMAKE_BINARY_DIR}/CPackProject.cmake @ONLY)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
# Dependencies are read off the libraries the executable and the module link.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What the app runs or loads without linking it: the opener, a Secret Service
# for the keys, and the window's video decoders (a video's length on the shelf).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
  "xdg-utils, gnome-keyring, gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, gstreamer1.0-libav")
include(CPack)
