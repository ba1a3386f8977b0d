# Writes vyr_test_counts.txt into the build folder: the number of ctest
# entries the build defines in all ("total N") and below each library folder
# given ("<library> N"). ./test fails a run that reports fewer entries than
# the total, and a library that has none, so a tree whose tests went missing
# cannot pass by checking nothing.
function(vyr_count_tests dir out)
  get_property(tests DIRECTORY ${dir} PROPERTY TESTS)
  list(LENGTH tests n)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    vyr_count_tests(${sub} m)
    math(EXPR n "${n} + ${m}")
  endforeach()
  set(${out} ${n} PARENT_SCOPE)
endfunction()

function(vyr_write_test_counts)
  vyr_count_tests(${CMAKE_SOURCE_DIR} total)
  set(counts "total ${total}\n")
  foreach(library ${ARGN})
    set(n 0)
    if(EXISTS ${CMAKE_SOURCE_DIR}/${library}/CMakeLists.txt)
      vyr_count_tests(${CMAKE_SOURCE_DIR}/${library} n)
    endif()
    string(APPEND counts "${library} ${n}\n")
  endforeach()
  file(WRITE ${CMAKE_BINARY_DIR}/vyr_test_counts.txt "${counts}")
endfunction()
