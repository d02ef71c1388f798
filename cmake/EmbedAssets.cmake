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

add_custom_command(
  OUTPUT ${ASSETS_S} ${ASSETS_CPP}
  COMMAND npx --no-install vite build --outDir ${UI_DIST} --emptyOutDir --logLevel warn
  COMMAND $<TARGET_FILE:pack_assets> ${UI_DIST} ${CMAKE_BINARY_DIR}/ui-packed ${ASSETS_S} ${ASSETS_CPP}
  WORKING_DIRECTORY ${UI_DIR}
  DEPENDS ${UI_INPUTS} pack_assets
  COMMENT "Building the front end and embedding it"
  VERBATIM)

add_library(lumavesta_assets STATIC ${ASSETS_S} ${ASSETS_CPP})
target_include_directories(lumavesta_assets PRIVATE ${CMAKE_SOURCE_DIR}/src)
