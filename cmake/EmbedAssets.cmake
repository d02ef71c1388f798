# Builds the front end with Vite and compiles every file of its output into the
# executable, so the binary runs with no files beside it.
set(UI_DIR ${CMAKE_SOURCE_DIR}/ui)
set(UI_DIST ${CMAKE_BINARY_DIR}/ui-dist)
set(ASSETS_S ${CMAKE_BINARY_DIR}/embedded_assets.S)
set(ASSETS_CPP ${CMAKE_BINARY_DIR}/embedded_assets.cpp)

file(GLOB_RECURSE UI_INPUTS CONFIGURE_DEPENDS
  ${UI_DIR}/index.html ${UI_DIR}/vite.config.ts ${UI_DIR}/package.json ${UI_DIR}/tsconfig.json
  ${UI_DIR}/*.ts ${UI_DIR}/*.vue ${UI_DIR}/*.css ${UI_DIR}/public/*)
list(FILTER UI_INPUTS EXCLUDE REGEX "/node_modules/|/e2e/|\\.test\\.ts$")

add_custom_command(
  OUTPUT ${ASSETS_S} ${ASSETS_CPP}
  COMMAND npx --no-install vite build --outDir ${UI_DIST} --emptyOutDir --logLevel warn
  COMMAND ${CMAKE_COMMAND} -DDIST=${UI_DIST} -DOUT_S=${ASSETS_S} -DOUT_CPP=${ASSETS_CPP}
          -P ${CMAKE_SOURCE_DIR}/cmake/GenerateAssetTable.cmake
  WORKING_DIRECTORY ${UI_DIR}
  DEPENDS ${UI_INPUTS} ${CMAKE_SOURCE_DIR}/cmake/GenerateAssetTable.cmake
  COMMENT "Building the front end and embedding it"
  VERBATIM)

add_library(lumavesta_assets STATIC ${ASSETS_S} ${ASSETS_CPP})
target_include_directories(lumavesta_assets PRIVATE ${CMAKE_SOURCE_DIR}/src)
