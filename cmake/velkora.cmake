# Helpers that keep each package's CMakeLists.txt to a few lines.

# velkora_package(NAME SOURCES a.cpp b.cpp DEPS velkora_base fmt::fmt ...)
# makes the static library velkora_NAME from src/NAME.
function(velkora_package name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(velkora_${name} STATIC ${P_SOURCES})
  target_include_directories(velkora_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(velkora_${name} PUBLIC ${P_DEPS} PRIVATE ${P_PRIVATE_DEPS})
endfunction()

# velkora_test(NAME SOURCES a_test.cpp ... DEPS ... [LABELS l1 l2] [PROPERTIES k v])
# makes the test binary NAME_test and registers its cases with ctest.
function(velkora_test name)
  if(NOT VELKORA_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;DEPS;LABELS;ENVIRONMENT" ${ARGN})
  add_executable(${name}_test ${T_SOURCES})
  target_link_libraries(${name}_test PRIVATE ${T_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${name}_test PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  set(props "")
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  if(T_ENVIRONMENT)
    list(APPEND props ENVIRONMENT "${T_ENVIRONMENT}")
  endif()
  gtest_discover_tests(${name}_test
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${props} TIMEOUT 300)
endfunction()

# velkora_bench(NAME SOURCES a_bench.cpp ... DEPS ... [DISPLAY] [ENVIRONMENT k=v ...])
# makes the benchmark NAME_bench. With the tests it is also the ctest test
# NAME_bench (label bench) that runs it once, briefly, so that a benchmark
# that breaks fails the suite; its times are not judged there. DISPLAY: it
# needs an X server, and gets one of its own as the window tests do (label gui).
function(velkora_bench name)
  if(NOT VELKORA_BENCH)
    return()
  endif()
  cmake_parse_arguments(B "DISPLAY" "" "SOURCES;DEPS;ENVIRONMENT" ${ARGN})
  add_executable(${name}_bench ${B_SOURCES})
  target_link_libraries(${name}_bench PRIVATE ${B_DEPS} benchmark::benchmark Threads::Threads)
  target_include_directories(${name}_bench PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  if(NOT VELKORA_TESTS)
    return()
  endif()
  set(run bash ${PROJECT_SOURCE_DIR}/scripts/bench_once.sh $<TARGET_FILE:${name}_bench>)
  set(labels bench)
  if(B_DISPLAY)
    # No reset: the start-up benchmark starts the program again and again, and
    # a server that resets as the last one's web process leaves drops the next.
    list(PREPEND run xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp -noreset")
    list(APPEND labels gui)
  endif()
  add_test(NAME ${name}_bench COMMAND ${run})
  # A benchmark takes seconds where most tests take a fraction of one: started
  # first, it runs beside the short tests instead of after them.
  set_tests_properties(${name}_bench PROPERTIES LABELS "${labels}" TIMEOUT 300 COST 1000)
  if(B_ENVIRONMENT)
    set_tests_properties(${name}_bench PROPERTIES ENVIRONMENT "${B_ENVIRONMENT}")
  endif()
endfunction()
