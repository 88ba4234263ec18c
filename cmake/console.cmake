# The browser admin console (apps/varrowdesk): built with npm from its committed lock file and
# copied to admin/ beside the server binary, where the server looks for it. The build runs
# again only when a source, the lock file or a build setting changed.
set(SPECIMEN_CONSOLE_DIR ${CMAKE_CURRENT_SOURCE_DIR}/apps/varrowdesk)

find_program(SPECIMEN_NPM npm)
find_program(SPECIMEN_NODE NAMES node nodejs)
if(NOT SPECIMEN_NPM OR NOT SPECIMEN_NODE)
  message(FATAL_ERROR
    "npm and node are needed to build the admin console (apps/varrowdesk); "
    "scripts/install-deps installs them (Debian: apt-get install nodejs npm).")
endif()

file(GLOB_RECURSE console_sources CONFIGURE_DEPENDS
  ${SPECIMEN_CONSOLE_DIR}/src/*
  ${SPECIMEN_CONSOLE_DIR}/public/*)
list(APPEND console_sources
  ${SPECIMEN_CONSOLE_DIR}/index.html
  ${SPECIMEN_CONSOLE_DIR}/package.json
  ${SPECIMEN_CONSOLE_DIR}/package-lock.json
  ${SPECIMEN_CONSOLE_DIR}/vite.config.ts
  ${SPECIMEN_CONSOLE_DIR}/tsconfig.json)
# Unit tests are not part of the build.
list(FILTER console_sources EXCLUDE REGEX "\\.test\\.ts$")

# A file added or removed changes the command line, so ninja rebuilds for it too.
string(MD5 console_sources_hash "${console_sources}")

set(SPECIMEN_CONSOLE_OUT ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/admin)
set(console_stamp ${CMAKE_BINARY_DIR}/console.stamp)
add_custom_command(
  OUTPUT ${console_stamp} ${SPECIMEN_CONSOLE_OUT}/index.html
  COMMAND ${CMAKE_COMMAND}
    -DNPM=${SPECIMEN_NPM}
    -DSOURCE_DIR=${SPECIMEN_CONSOLE_DIR}
    -DSOURCES_HASH=${console_sources_hash}
    -DOUT_DIR=${SPECIMEN_CONSOLE_OUT}
    -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/console_build.cmake
  COMMAND ${CMAKE_COMMAND} -E touch ${console_stamp}
  DEPENDS ${console_sources} ${CMAKE_CURRENT_SOURCE_DIR}/cmake/console_build.cmake
  COMMENT "Building the admin console into ${SPECIMEN_CONSOLE_OUT}"
  USES_TERMINAL
  VERBATIM)
add_custom_target(console ALL DEPENDS ${console_stamp})
