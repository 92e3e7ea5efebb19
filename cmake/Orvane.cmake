# Project-wide compiler settings and the helpers that every folder's CMakeLists uses.

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
  set(CMAKE_CXX_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
endif()

add_library(orvane_warnings INTERFACE)
target_compile_options(orvane_warnings INTERFACE -Wall -Wextra -Wpedantic)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ warns about designated initializers that leave members at their defaults, which the
  # code does on purpose, and (g++ 12, optimised) about a restrict overlap inside libstdc++'s
  # string concatenation that cannot happen.
  target_compile_options(orvane_warnings INTERFACE -Wno-missing-field-initializers -Wno-restrict)
endif()
if(ORVANE_WERROR)
  target_compile_options(orvane_warnings INTERFACE -Werror)
endif()

if(ORVANE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    # clang 14 cannot emit a coroutine with both -fsanitize=function and the fuzzer's coverage
    # ("Cannot represent a difference across sections"), and most of the host is coroutines.
    add_compile_options(-fno-sanitize=function)
  endif()
endif()

if(ORVANE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "ORVANE_FUZZ needs clang (libFuzzer)")
  endif()
  # Coverage instrumentation for the code under fuzzing; only the fuzz targets link libFuzzer.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# orvane_library(<target> [INTERFACE] SOURCES ... DEPENDS ...)
# One library target per folder. A folder with no sources yet is an interface library.
function(orvane_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS;PRIVATE_DEPENDS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPENDS} PRIVATE orvane_warnings ${ARG_PRIVATE_DEPENDS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPENDS})
  endif()
endfunction()

# orvane_test(<target> SOURCES ... DEPENDS ... [LABELS ...] [RESOURCE_LOCK <name>] [RUN_SERIAL])
# One GoogleTest executable per test folder; every test case becomes a ctest test. Tests of
# targets with the same RESOURCE_LOCK never run at the same time (fixed ports, say); RUN_SERIAL
# tests run with no other test beside them (a stream judged against the clock).
function(orvane_test name)
  cmake_parse_arguments(ARG "RUN_SERIAL" "RESOURCE_LOCK" "SOURCES;DEPENDS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPENDS} GTest::gmock GTest::gtest_main orvane_warnings)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  set(properties LABELS "${ARG_LABELS}")
  if(ARG_RESOURCE_LOCK)
    list(APPEND properties RESOURCE_LOCK "${ARG_RESOURCE_LOCK}")
  endif()
  if(ARG_RUN_SERIAL)
    list(APPEND properties RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES ${properties})
endfunction()

# orvane_fuzz(<target> SOURCES ... DEPENDS ... CORPUS <dir> [SECONDS n])
# A libFuzzer target, and a ctest test that runs it for a bounded time from its seed corpus.
function(orvane_fuzz name)
  cmake_parse_arguments(ARG "" "CORPUS;SECONDS;MAX_LEN" "SOURCES;DEPENDS" ${ARGN})
  if(NOT ORVANE_FUZZ)
    return()
  endif()
  if(NOT ARG_SECONDS)
    set(ARG_SECONDS 30)
  endif()
  # 0 lets libFuzzer take the largest seed's length.
  if(NOT ARG_MAX_LEN)
    set(ARG_MAX_LEN 0)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${ARG_DEPENDS} orvane_warnings)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  # The run works on a scratch copy of the seeds so that the checked-in corpus stays as it is.
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus)
  add_test(NAME ${name}
    COMMAND ${CMAKE_COMMAND} -E env
      sh -c "rm -rf '${work}' && mkdir -p '${work}' && cp -r '${ARG_CORPUS}/.' '${work}/' && exec '$<TARGET_FILE:${name}>' -max_total_time=${ARG_SECONDS} -max_len=${ARG_MAX_LEN} -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 '${work}'")
  math(EXPR limit "${ARG_SECONDS} * 3 + 60")
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT ${limit})
endfunction()
