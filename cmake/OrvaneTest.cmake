# orvane_test(<name> SOURCES ... [LIBS ...] [LABEL unit|integration|gui]
#             [TIMEOUT s] [THREADED] [QT] [PROGRAM] [SERIAL] [WRAPPER script])
#
# One CTest entry per test binary. THREADED marks tests that start threads;
# those without QT also run in the TSan build, which builds nothing else.
# Every test binary is added to the "orvane_tests" target so a sanitizer build
# compiles only what it runs. Every test runs under tests/support/run-private
# (ORVANE_RUN_PRIVATE): /run and /tmp of its own, and it fails when it leaves
# a file or a process behind there.
set(ORVANE_RUN_PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/run-private)
if(NOT TARGET orvane_tests)
  add_custom_target(orvane_tests)
endif()

function(orvane_test name)
  cmake_parse_arguments(T "THREADED;QT;NOMAIN;PROGRAM;SERIAL" "LABEL;TIMEOUT;WRAPPER" "SOURCES;LIBS;ENV" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  if(NOT T_TIMEOUT)
    if(T_LABEL STREQUAL "unit")
      set(T_TIMEOUT 60)
    else()
      set(T_TIMEOUT 300)
    endif()
  endif()
  if(ORVANE_SANITIZE STREQUAL "thread" AND (NOT T_THREADED OR T_QT))
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock Threads::Threads)
  if(NOT T_NOMAIN)
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(${name} PRIVATE
    ORVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    ORVANE_BINARY_DIR="${PROJECT_BINARY_DIR}")
  add_test(NAME ${name} COMMAND ${ORVANE_RUN_PRIVATE} ${T_WRAPPER} $<TARGET_FILE:${name}>)
  set(labels ${T_LABEL})
  if(T_THREADED AND NOT T_QT)
    list(APPEND labels tsan)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT ${T_TIMEOUT})
  if(T_QT AND NOT T_WRAPPER)
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT QT_QPA_PLATFORM=offscreen)
  endif()
  if(T_QT AND ORVANE_SANITIZE STREQUAL "address")
    # Full stacks so that Qt's own lifetime allocations can be told apart.
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT
      "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/support/lsan.supp:fast_unwind_on_malloc=0")
  endif()
  if(T_ENV)
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT ${T_ENV})
  endif()
  if(T_SERIAL)
    # Measures what a busy machine would distort (a child's CPU share).
    set_tests_properties(${name} PROPERTIES RUN_SERIAL TRUE)
  endif()
  if(T_PROGRAM AND TARGET Orvane)
    add_dependencies(${name} Orvane)  # runs the real program
  endif()
  add_dependencies(orvane_tests ${name})
endfunction()

# orvane_fuzz(<name> SOURCES ... LIBS ...): a libFuzzer target, built only
# with ORVANE_FUZZ (clang). `make check` runs each briefly.
if(NOT TARGET orvane_fuzzers)
  add_custom_target(orvane_fuzzers)
endif()

function(orvane_fuzz name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT ORVANE_FUZZ)
    return()
  endif()
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  add_dependencies(orvane_fuzzers ${name})
endfunction()
