# Helpers that give every library, test binary and fuzz target the same flags.
# -Wnull-dereference is left out: with the sanitizers' instrumentation gcc 12 reports it inside
# libstdc++'s containers, so the same code would pass one preset and fail another.
# Source lists are explicit: no globbing, so a forgotten file fails the build.

set(QV_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
    -Wcast-align -Wunused -Woverloaded-virtual -Wconversion -Wsign-conversion
    -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # clang (the fuzz build) flags libstdc++ 12's own use of std::get_temporary_buffer inside
  # std::stable_sort; gcc builds keep the warning for our code.
  list(APPEND QV_WARNINGS -Wno-deprecated-declarations)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  # gcc 12 at -O2/-O3 inlines `"text" + std::string(...)` into char_traits::copy and reports an
  # overlap that cannot happen (-Wrestrict, a known false positive fixed in gcc 13) in ordinary
  # string concatenation across the tree. Debug builds keep the warning.
  list(APPEND QV_WARNINGS $<$<NOT:$<CONFIG:Debug>>:-Wno-restrict>)
endif()
if(QV_WERROR)
  list(APPEND QV_WARNINGS -Werror)
endif()
# Flags that follow the warnings, for a sanitizer build whose instrumentation trips optimiser-based
# warnings inside library headers (ThreadSanitizer: Asio's fences and strand comparisons).
set(QV_WARNING_OVERRIDES "" CACHE STRING "Flags appended after the warning flags")
list(APPEND QV_WARNINGS ${QV_WARNING_OVERRIDES})

# Boost.Asio without deprecated pieces; one io_context model everywhere.
set(QV_DEFINES BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_BOOST_COROUTINE)

function(qv_apply_flags target)
  target_compile_options(${target} PRIVATE ${QV_WARNINGS})
  target_compile_definitions(${target} PUBLIC ${QV_DEFINES})
endfunction()

# qv_library(NAME SOURCES ... [DEPS ...] [INCLUDE dir])
function(qv_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;INCLUDE" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  qv_apply_flags(${name})
  if(ARG_INCLUDE)
    target_include_directories(${name} PUBLIC ${ARG_INCLUDE})
  endif()
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# qv_test(NAME SOURCES ... [DEPS ...] [LABELS ...] [ENV ...] [RUNNER program])
# One GoogleTest binary per library, registered with CTest test by test. RUNNER is a program
# that runs the binary, for listing and for every test (a private network namespace).
function(qv_test name)
  if(QV_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "RUNNER" "SOURCES;DEPS;LABELS;ENV" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  qv_apply_flags(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  if(ARG_RUNNER)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR ${ARG_RUNNER})
  endif()
  set(props "")
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  if(ARG_ENV)
    list(APPEND props ENVIRONMENT "${ARG_ENV}")
  endif()
  include(GoogleTest)
  if(props)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

# qv_fuzzer(NAME SOURCES ... [DEPS ...]): libFuzzer target, built only with QV_FUZZ.
function(qv_fuzzer name)
  if(NOT QV_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  qv_apply_flags(${name})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
endfunction()

# qv_benchmark(NAME SOURCES ... [DEPS ...]): a Google Benchmark program under bench/.
function(qv_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  qv_apply_flags(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()
