# Sources are collected per folder so that adding a file needs no CMake edit.
function(velmora_collect_sources out dir)
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS "${dir}/*.cpp" "${dir}/*.h")
  set(${out} ${_srcs} PARENT_SCOPE)
endfunction()

# A static library over every source below dir (minus the listed sub-folders).
function(velmora_library name dir)
  cmake_parse_arguments(ARG "" "" "EXCLUDE" ${ARGN})
  velmora_collect_sources(_srcs ${dir})
  foreach(ex ${ARG_EXCLUDE})
    list(FILTER _srcs EXCLUDE REGEX "^${dir}/${ex}/")
  endforeach()
  add_library(${name} STATIC ${_srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  # Batches of sources compile as one: most of a file's compile is the headers it shares with its
  # neighbours (the standard library, fmt, JSON), and a cold build on a small machine is mostly that.
  set_target_properties(${name} PROPERTIES LINKER_LANGUAGE CXX UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
endfunction()
