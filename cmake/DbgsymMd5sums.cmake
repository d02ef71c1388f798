# Run by cpack after it packs. CMake 3.25 writes the -dbgsym package's md5sums with the
# staging folder's absolute paths, which dpkg's checks of the installed files then miss;
# dpkg-deb packs it again with the paths as installed (at SOURCE_DATE_EPOCH, as cpack).
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "-dbgsym_.*\\.ddeb$")
    continue()
  endif()
  set(tree "${CPACK_TOPLEVEL_DIRECTORY}/dbgsym-tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND dpkg-deb --raw-extract "${package}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)
  file(STRINGS "${tree}/DEBIAN/md5sums" lines)
  list(TRANSFORM lines REPLACE "^([0-9a-f]+  ).*/(usr/lib/debug/.*)$" "\\1\\2")
  list(JOIN lines "\n" sums)
  file(WRITE "${tree}/DEBIAN/md5sums" "${sums}\n")
  execute_process(COMMAND dpkg-deb --root-owner-group -Zgzip -z6 --build "${tree}" "${package}"
    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${tree}")
endforeach()
