# Run by cpack after it packs, to make the -dbgsym package as Debian's own are, and
# repacked with dpkg-deb (at SOURCE_DATE_EPOCH, as cpack):
# - its documentation is the main package's, by a link to that package's doc folder
#   (the package depends on exactly that version of it);
# - its .debug files are data, not executable (CMake 3.25 keeps the binaries' modes);
# - CMake 3.25 writes its md5sums with the staging folder's absolute paths, which dpkg's
#   checks of the installed files then miss: they are the paths as installed.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "-dbgsym_.*\\.ddeb$")
    continue()
  endif()
  set(tree "${CPACK_TOPLEVEL_DIRECTORY}/dbgsym-tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND dpkg-deb --raw-extract "${package}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)
  file(GLOB_RECURSE debug_files LIST_DIRECTORIES false "${tree}/usr/lib/debug/*.debug")
  file(CHMOD ${debug_files} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  file(MAKE_DIRECTORY "${tree}/usr/share/doc")
  file(CHMOD "${tree}/usr/share" "${tree}/usr/share/doc"
    PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  file(CREATE_LINK "${CPACK_PACKAGE_NAME}" "${tree}/usr/share/doc/${CPACK_PACKAGE_NAME}-dbgsym" SYMBOLIC)
  file(STRINGS "${tree}/DEBIAN/md5sums" lines)
  list(TRANSFORM lines REPLACE "^([0-9a-f]+  ).*/(usr/lib/debug/.*)$" "\\1\\2")
  list(JOIN lines "\n" sums)
  file(WRITE "${tree}/DEBIAN/md5sums" "${sums}\n")
  execute_process(COMMAND dpkg-deb --root-owner-group -Zgzip -z6 --build "${tree}" "${package}"
    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${tree}")
endforeach()
