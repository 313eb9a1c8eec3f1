# corvane_library(NAME FOLDER [LIBS ...])
#   A static library of every .cpp directly in FOLDER (and its sub-folders listed in SUBDIRS).
#   New files join by themselves; nobody edits a shared list of sources.
function(corvane_library name)
  cmake_parse_arguments(ARG "" "" "LIBS;SUBDIRS;EXCLUDE" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(sub ${ARG_SUBDIRS})
    file(GLOB more CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${sub}/*.cpp)
    list(APPEND srcs ${more})
  endforeach()
  foreach(ex ${ARG_EXCLUDE})
    list(FILTER srcs EXCLUDE REGEX "${ex}")
  endforeach()
  if(NOT srcs)
    # Nothing to compile yet: the folder's headers and dependencies still reach its users.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_LIBS} Threads::Threads)
    return()
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS} Threads::Threads)
endfunction()

# corvane_tests(LIBS ...): one GoogleTest program per *_test.cpp in the current folder, named
# test_<folder>_<file>, so a broken test file never stops the others from building.
# A file whose first line contains "corvane-test: sanitize" is also built by the sanitizer tree.
# A file whose first line contains "corvane-test: ... tsan" is also built by the ThreadSanitizer tree:
# keep that tree small (threads, invokers, the wrapper, aborts), it is built and run by every test run.
# A file whose first line contains "corvane-test: serial" runs alone: only a test whose verdict rests on
# time or load needs it (a test that waits for events runs beside the others).
# Each program runs in a world of its own (tests/support/test_world.h); a suite whose name ends in
# "ChildHalf" runs only as another test's child process and is not registered.
function(corvane_tests)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(src ${tests})
    get_filename_component(stem ${src} NAME_WE)
    set(target test_${folder}_${stem})
    add_executable(${target} ${src})
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} corvane_testsupport corvane_test_main GTest::gtest GTest::gmock)
    # The test code itself is compiled without optimisation (the code under test keeps the tree's):
    # it builds in about half the time.
    target_compile_options(${target} PRIVATE -O0)
    # The main tree's test programs carry no debug information (the libraries' would make each of them
    # tens of megabytes, gigabytes in all): their failures name file and line by themselves, and the
    # sanitizer trees keep it for their reports. CORVANE_TEST_DEBUG_INFO=ON keeps it for a debugger.
    # The test code is compiled without it too (a sixth less compile time): the link drops it anyway.
    if(NOT CORVANE_TEST_DEBUG_INFO AND NOT CORVANE_SANITIZE AND NOT CORVANE_TSAN)
      target_compile_options(${target} PRIVATE -g0)
      target_link_options(${target} PRIVATE -Wl,--strip-debug)
    endif()
    file(STRINGS ${src} first LIMIT_COUNT 1)
    # The test environment comes through `env` in front of the program: a list in the ENVIRONMENT
    # property does not survive the discovery script (only its first entry would arrive).
    set_property(TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR env QT_QPA_PLATFORM=offscreen
                 CORVANE_SOURCE_DIR=${CMAKE_SOURCE_DIR} CORVANE_BINARY_DIR=${CMAKE_BINARY_DIR})
    set(props TIMEOUT 600)
    if(first MATCHES "corvane-test:.*serial")
      list(APPEND props RUN_SERIAL TRUE)
    endif()
    if(first MATCHES "corvane-test:.*sanitize")
      set_property(GLOBAL APPEND PROPERTY CORVANE_SANITIZE_TESTS ${target})
    endif()
    if(first MATCHES "corvane-test:.*[ ,]tsan")
      set_property(GLOBAL APPEND PROPERTY CORVANE_TSAN_TESTS ${target})
    endif()
    # One label per test: the one its tree selects by (a second LABELS entry would replace the first).
    # The main tree labels the tests that run alone "serial": the test run keeps everything else off
    # the machine while they run (tools/test.sh).
    if(CORVANE_TSAN AND first MATCHES "corvane-test:.*[ ,]tsan")
      list(APPEND props LABELS tsan)
    elseif(CORVANE_SANITIZE AND first MATCHES "corvane-test:.*sanitize")
      list(APPEND props LABELS sanitize)
    elseif(NOT CORVANE_SANITIZE AND NOT CORVANE_TSAN AND first MATCHES "corvane-test:.*serial")
      list(APPEND props LABELS serial)
    elseif(NOT CORVANE_TSAN AND first MATCHES "corvane-test:.*sanitize")
      list(APPEND props LABELS sanitize)
    endif()
    # The tests are listed when CTest runs them; a listing that passes its time limit stops the whole
    # run. A program that starts its X server and window manager before main lists its tests only
    # once they run, which on a loaded machine took over a minute: the limit is the tests' own.
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 600 TEST_FILTER "-*ChildHalf.*"
                         PROPERTIES ${props})
  endforeach()
endfunction()

# corvane_program(NAME SOURCES ... LIBS ...): a program of build/bin. Every program is built
# through here so that build-wide additions (such as the embedded version marker) reach all of them.
function(corvane_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} corvane_platform Threads::Threads)
  if(COMMAND corvane_embed_version)
    corvane_embed_version(${name})
  endif()
endfunction()
