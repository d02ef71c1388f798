# Builds the front end with Vite and compiles every file of its output into the
# executable, so the binary runs with no files beside it; text files are stored
# Brotli-compressed (cmake/pack_assets.cpp).
set(UI_DIR ${CMAKE_SOURCE_DIR}/ui)
set(UI_DIST ${CMAKE_BINARY_DIR}/ui-dist)
set(ASSETS_S ${CMAKE_BINARY_DIR}/embedded_assets.S)
set(ASSETS_CPP ${CMAKE_BINARY_DIR}/embedded_assets.cpp)

# Every source file of the front end, without walking node_modules.
file(GLOB UI_TOP LIST_DIRECTORIES true CONFIGURE_DEPENDS ${UI_DIR}/*)
set(UI_INPUTS "")
foreach(entry IN LISTS UI_TOP)
  get_filename_component(name ${entry} NAME)
  if(name MATCHES "^(node_modules|dist|e2e)$" OR name MATCHES "^\\.")
    continue()
  endif()
  if(IS_DIRECTORY ${entry})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${entry}/*)
    list(APPEND UI_INPUTS ${found})
  else()
    list(APPEND UI_INPUTS ${entry})
  endif()
endforeach()
list(FILTER UI_INPUTS EXCLUDE REGEX "\\.test\\.ts$|/__fixtures__/|/testing/")

pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
add_executable(pack_assets ${CMAKE_SOURCE_DIR}/cmake/pack_assets.cpp)
target_link_libraries(pack_assets PRIVATE PkgConfig::BROTLIENC OpenSSL::Crypto Threads::Threads)

# Vite needs Node.js 20.19 or newer: where the system's is older, scripts/install-deps
# puts one in .node/, which comes first.
find_program(LUMAVESTA_NODE node HINTS ${CMAKE_SOURCE_DIR}/.node/bin NO_CACHE REQUIRED)
execute_process(COMMAND ${LUMAVESTA_NODE} --version OUTPUT_VARIABLE node_version OUTPUT_STRIP_TRAILING_WHITESPACE)
string(REGEX REPLACE "^v" "" node_version "${node_version}")
if(node_version VERSION_LESS 20.19 OR (node_version VERSION_GREATER_EQUAL 21 AND node_version VERSION_LESS 22.12))
  message(FATAL_ERROR "${LUMAVESTA_NODE} is Node.js ${node_version}; the front end's build needs 20.19 or 22.12 "
    "and newer. scripts/install-deps brings one into .node/.")
endif()

add_custom_command(
  OUTPUT ${ASSETS_S} ${ASSETS_CPP}
  COMMAND ${LUMAVESTA_NODE} node_modules/vite/bin/vite.js build --outDir ${UI_DIST} --emptyOutDir --logLevel warn
  COMMAND $<TARGET_FILE:pack_assets> ${UI_DIST} ${CMAKE_BINARY_DIR}/ui-packed ${ASSETS_S} ${ASSETS_CPP}
  WORKING_DIRECTORY ${UI_DIR}
  DEPENDS ${UI_INPUTS} pack_assets
  COMMENT "Building the front end and embedding it"
  VERBATIM)

add_library(lumavesta_assets STATIC ${ASSETS_S} ${ASSETS_CPP})
target_include_directories(lumavesta_assets PRIVATE ${CMAKE_SOURCE_DIR}/src)
