# Run by the console target (cmake -P): installs the npm packages when they are missing or
# older than the lock file, type-checks and builds SOURCE_DIR/dist, then replaces OUT_DIR with
# a copy. A lock file keeps two presets' builds from using node_modules and dist at once.
foreach(var NPM SOURCE_DIR OUT_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "console_build.cmake: ${var} is not set")
  endif()
endforeach()

file(LOCK ${SOURCE_DIR}/.build.lock GUARD PROCESS TIMEOUT 1800 RESULT_VARIABLE lock_result)
if(NOT lock_result EQUAL 0)
  message(FATAL_ERROR "console: could not lock ${SOURCE_DIR}/.build.lock: ${lock_result}")
endif()

set(installed ${SOURCE_DIR}/node_modules/.package-lock.json)
if(NOT EXISTS ${installed} OR ${SOURCE_DIR}/package-lock.json IS_NEWER_THAN ${installed})
  message(STATUS "console: npm ci")
  execute_process(COMMAND ${NPM} ci --no-audit --no-fund
    WORKING_DIRECTORY ${SOURCE_DIR} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "console: npm ci failed (${result})")
  endif()
endif()

execute_process(COMMAND ${NPM} run build
  WORKING_DIRECTORY ${SOURCE_DIR} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "console: npm run build failed (${result})")
endif()

file(REMOVE_RECURSE ${OUT_DIR})
file(COPY ${SOURCE_DIR}/dist/ DESTINATION ${OUT_DIR})
