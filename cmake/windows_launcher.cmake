# The launcher for Windows: quenmark.exe, the engine and the plug-in DLLs beside it, the logic
# in data/app.dll, and the mingw runtime DLLs they need, all in bin/ so that the folder runs as
# it is.
find_package(Threads REQUIRED)
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00
  WINVER=0x0A00)

# nlohmann/json is header-only: the build machine's copy serves, through a folder that holds
# nothing else (the machine's /usr/include must not reach a Windows compile).
find_path(QUEN_NLOHMANN_INCLUDE nlohmann/json.hpp PATHS /usr/include NO_DEFAULT_PATH
  NO_CMAKE_FIND_ROOT_PATH REQUIRED)
set(json_include ${CMAKE_BINARY_DIR}/json-include)
file(MAKE_DIRECTORY ${json_include})
file(CREATE_LINK ${QUEN_NLOHMANN_INCLUDE}/nlohmann ${json_include}/nlohmann SYMBOLIC)
add_library(quen_nlohmann_json INTERFACE)
target_include_directories(quen_nlohmann_json SYSTEM INTERFACE ${json_include})
add_library(nlohmann_json::nlohmann_json ALIAS quen_nlohmann_json)

# The program icon is drawn by the engine on the build machine: a native build of the icon
# tool alone, beside this one, renders it (the same way a Linux build does). A native build that
# rendered it already (its target program_icon) can hand it over instead: QUENMARK_ICON_FROM.
set(QUENMARK_ICON_FROM "" CACHE FILEPATH
  "The program icon rendered by a native build; empty: rendered by a native build of our own")
set(QUENMARK_ICON ${CMAKE_BINARY_DIR}/native/quenmark.ico)
if(QUENMARK_ICON_FROM)
  add_custom_command(OUTPUT ${QUENMARK_ICON}
    COMMAND ${CMAKE_COMMAND} -E copy ${QUENMARK_ICON_FROM} ${QUENMARK_ICON}
    DEPENDS ${QUENMARK_ICON_FROM})
  add_custom_target(native_icon DEPENDS ${QUENMARK_ICON})
else()
  include(ExternalProject)
  ExternalProject_Add(native_icon
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${CMAKE_BINARY_DIR}/native
    CMAKE_ARGS -DCMAKE_BUILD_TYPE=Release -DSPECIMEN_BUILD_TESTS=OFF
      -DCMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER}
    BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target program_icon
    INSTALL_COMMAND ""
    BUILD_ALWAYS ON
    BUILD_BYPRODUCTS ${QUENMARK_ICON})
endif()

foreach(dir engine plugins marrowkit launcher host/common host/windows tests/windows)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
    add_subdirectory(${dir})
  endif()
endforeach()

# The C++ runtime of the compiler: its DLLs go beside the program (the engine, the logic and the
# plug-ins share one C++ runtime across their C++ interfaces).
set(runtime_dlls)
foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
    OUTPUT_VARIABLE found OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${found}")
    find_file(found_${dll} ${dll} PATHS ${CMAKE_FIND_ROOT_PATH}/lib NO_DEFAULT_PATH REQUIRED)
    set(found ${found_${dll}})
  endif()
  list(APPEND runtime_dlls ${found})
endforeach()
add_custom_target(runtime_dlls ALL
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/bin
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${runtime_dlls} ${CMAKE_BINARY_DIR}/bin
  COMMENT "Copying the C++ runtime DLLs beside the program")
