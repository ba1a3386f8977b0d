# One static library per subsystem folder: every .cpp/.c below it, except
# include/ and tests/.
#
# Tests: all tests/*_test.cpp of a library are linked into one program,
# <name>_tests, since linking a program per file (twice, once under the
# sanitizers) took most of the build. Each file is still its own ctest entry,
# <name>_<file stem>, run in a process of its own (--vyr_test_file keeps the
# program to that file's tests), so files keep their global state, variables,
# working folder and signal handlers to themselves, and ctest runs them in
# parallel as before. A file that installs a global test environment, has
# its own main() or defines C functions (which stand in for weak hooks of the
# libraries or the sanitizers, for the whole program) gets a program of its
# own as before, and so does a file that uses the failing allocator (it wraps
# the allocation calls of the whole program); scripts/check-test-odr.py
# holds the shared ones to that.
# The shared files of a program also compile together, as one unity source:
# the inline code and templates of the headers (GoogleTest's above all) are
# then compiled once per program instead of once per file, which more than
# halves the compile time of the tests. Each file keeps its helpers in a namespace named
# after the file, so two files may use one name. A file given definitions or
# include folders of its own (below) compiles alone.
# vyr_test_file_options() gives one file definitions, include folders or
# build dependencies of its own.
# A hang guard only: a file's tests on a slow, busy machine may take several
# times what they take on a quiet one.
set(VYR_TEST_TIMEOUT 1500)

function(vyr_subsystem name)
  cmake_parse_arguments(ARG "" "EXCLUDE_REGEX" "DEPS;TEST_DEPS" ${ARGN})
  if(NOT ARG_EXCLUDE_REGEX)
    set(ARG_EXCLUDE_REGEX "^$")
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  list(FILTER srcs EXCLUDE REGEX "/(tests|include)/")
  list(FILTER srcs EXCLUDE REGEX "${ARG_EXCLUDE_REGEX}")
  if(NOT srcs)
    # A subsystem that has only headers so far still links like the others.
    set(srcs ${CMAKE_BINARY_DIR}/empty.cpp)
    file(TOUCH ${srcs})
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                     PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads ${CMAKE_DL_LIBS})

  if(VYR_TESTS)
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
    file(GLOB test_support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/*.cpp)
    set(test_env "VYR_SOURCE_DIR=${CMAKE_SOURCE_DIR};VYR_BINARY_DIR=${CMAKE_BINARY_DIR};VYRCMD=${CMAKE_BINARY_DIR}/tool/vyrcmd")
    set(shared)
    set(alone)
    foreach(t ${tests})
      file(READ ${t} text)
      if(text MATCHES "AddGlobalTestEnvironment|extern \"C\"|#include \"failing_alloc.h\"|(^|\n)[ \t]*int[ \t]+main[ \t]*\\(")
        list(APPEND alone ${t})
      else()
        list(APPEND shared ${t})
      endif()
    endforeach()

    # Steps into the library that only test programs may take (tests/seams):
    # a library of their own, linked into this library's test programs and
    # those of every library above it, never into what ships.
    file(GLOB seams CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/seams/*.cpp)
    if(seams)
      add_library(${name}_test_seams STATIC ${seams})
      target_include_directories(${name}_test_seams PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/tests/seams
                                                    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
      target_link_libraries(${name}_test_seams PUBLIC ${name})
      set_property(GLOBAL APPEND PROPERTY VYR_TEST_SEAM_LIBS ${name}_test_seams)
    endif()
    get_property(seam_libs GLOBAL PROPERTY VYR_TEST_SEAM_LIBS)

    set(programs)
    set(shared_exe ${name}_tests)
    if(shared)
      add_executable(${shared_exe} ${shared} ${test_support})
      set_target_properties(${shared_exe} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
      target_link_libraries(${shared_exe} PRIVATE vyr_test_main)
      list(APPEND programs ${shared_exe})
      set(listed)
      foreach(t ${shared})
        get_filename_component(stem ${t} NAME_WE)
        file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${t})
        string(APPEND listed "${rel}\n")
        add_test(NAME ${name}_${stem} COMMAND ${shared_exe} --vyr_test_file=${rel})
        set_tests_properties(${name}_${stem} PROPERTIES ENVIRONMENT "${test_env}" TIMEOUT ${VYR_TEST_TIMEOUT})
        set_property(GLOBAL PROPERTY VYR_TEST_PROGRAM_${name}_${stem} ${shared_exe})
        set_property(GLOBAL PROPERTY VYR_TEST_SOURCE_${name}_${stem} ${t})
      endforeach()
      # Every test linked in belongs to a file that some entry runs.
      set(list_file ${CMAKE_CURRENT_BINARY_DIR}/${shared_exe}.files)
      file(WRITE ${list_file} "${listed}")
      add_test(NAME ${shared_exe}_cover COMMAND ${shared_exe} --vyr_check_files=${list_file})
      set_tests_properties(${shared_exe}_cover PROPERTIES ENVIRONMENT "${test_env}")
      # No helper name defined apart in two files (read from the debug
      # information, which the sanitizer build carries).
      if(VYR_SANITIZE)
        add_test(NAME ${shared_exe}_odr
                 COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/scripts/check-test-odr.py
                         ${CMAKE_SOURCE_DIR} $<TARGET_OBJECTS:${shared_exe}>)
      endif()
    endif()
    foreach(t ${alone})
      get_filename_component(stem ${t} NAME_WE)
      set(exe ${name}_${stem})
      add_executable(${exe} ${t} ${test_support})
      file(READ ${t} text)
      if(text MATCHES "(^|\n)[ \t]*int[ \t]+main[ \t]*\\(")
        target_link_libraries(${exe} PRIVATE GTest::gmock GTest::gtest)
      else()
        target_link_libraries(${exe} PRIVATE vyr_test_main)
      endif()
      if(text MATCHES "#include \"failing_alloc.h\"")
        target_link_libraries(${exe} PRIVATE vyr_failalloc)
      endif()
      list(APPEND programs ${exe})
      add_test(NAME ${exe} COMMAND ${exe})
      set_tests_properties(${exe} PROPERTIES ENVIRONMENT "${test_env}" TIMEOUT ${VYR_TEST_TIMEOUT})
      set_property(GLOBAL PROPERTY VYR_TEST_PROGRAM_${name}_${stem} ${exe})
      set_property(GLOBAL PROPERTY VYR_TEST_SOURCE_${name}_${stem} ${t})
    endforeach()
    foreach(exe ${programs})
      target_compile_options(${exe} PRIVATE ${VYR_TEST_COMPILE_OPTIONS})
      target_precompile_headers(${exe} REUSE_FROM vyr_test_pch)
      target_include_directories(${exe} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}
                                 ${CMAKE_CURRENT_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/tests/support)
      target_link_libraries(${exe} PRIVATE ${name} ${ARG_TEST_DEPS} ${seam_libs} vyr_testsupport GTest::gmock GTest::gtest)
    endforeach()
  endif()
endfunction()

# Definitions, include folders and build dependencies that one test file
# (<library> <file stem>, e.g. cryptocore extension_test) needs for itself.
function(vyr_test_file_options name stem)
  cmake_parse_arguments(ARG "" "" "DEFINITIONS;INCLUDES;DEPENDS" ${ARGN})
  get_property(program GLOBAL PROPERTY VYR_TEST_PROGRAM_${name}_${stem})
  get_property(source GLOBAL PROPERTY VYR_TEST_SOURCE_${name}_${stem})
  if(NOT program)
    message(FATAL_ERROR "vyr_test_file_options: no test file ${name}/tests/${stem}.cpp")
  endif()
  if(ARG_DEFINITIONS)
    set_property(SOURCE ${source} TARGET_DIRECTORY ${program} APPEND PROPERTY COMPILE_DEFINITIONS ${ARG_DEFINITIONS})
  endif()
  if(ARG_INCLUDES)
    set_property(SOURCE ${source} TARGET_DIRECTORY ${program} APPEND PROPERTY INCLUDE_DIRECTORIES ${ARG_INCLUDES})
  endif()
  if(ARG_DEPENDS)
    add_dependencies(${program} ${ARG_DEPENDS})
  endif()
endfunction()
