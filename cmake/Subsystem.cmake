# One static library per subsystem folder: every .cpp/.c below it, except
# include/ and tests/. Each tests/*_test.cpp becomes its own test program,
# so a broken test file never blocks the others from building.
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
    foreach(t ${tests})
      get_filename_component(stem ${t} NAME_WE)
      set(exe ${name}_${stem})
      add_executable(${exe} ${t} ${test_support})
      # Only product code must build without a warning.
      target_compile_options(${exe} PRIVATE -Wno-error)
      target_include_directories(${exe} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}
                                 ${CMAKE_CURRENT_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/tests/support)
      target_link_libraries(${exe} PRIVATE ${name} ${ARG_TEST_DEPS} vyr_testsupport
                            GTest::gmock GTest::gtest_main)
      add_test(NAME ${exe} COMMAND ${exe})
      set_tests_properties(${exe} PROPERTIES
        ENVIRONMENT "VYR_SOURCE_DIR=${CMAKE_SOURCE_DIR};VYR_BINARY_DIR=${CMAKE_BINARY_DIR};VYRCMD=${CMAKE_BINARY_DIR}/tool/vyrcmd"
        TIMEOUT 600)
    endforeach()
  endif()
endfunction()
