# Helpers shared by every folder's CMakeLists.txt.
# A library is every .cpp of its folder; its tests are tests/*_test.cpp, one
# executable each, so a new component needs no edit here.

# t52_library(<name> [DEPS <lib>...])
function(t52_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()   # a folder whose first component has not landed yet
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# t52_tests(<prefix> [DEPS <lib>...] [LABELS <label>...] [MACHINE_SERVER <x>...]
#           [CONCURRENCY <x>...])
# Each tests/<x>_test.cpp becomes <prefix>_<x>_test, registered with CTest.
# MACHINE_SERVER names the tests whose programs start the server on its
# machine-wide defaults (TCP port 4722, the named objects "T52_SERV"): they
# run one at a time, like the end-to-end server tests.
# CONCURRENCY names the tests that run several threads on shared state: they
# also carry the label concurrency, which the tsan preset runs.
function(t52_tests prefix)
  cmake_parse_arguments(ARG "" "" "DEPS;LABELS;MACHINE_SERVER;CONCURRENCY" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  foreach(src ${tests})
    get_filename_component(base ${src} NAME_WE)
    set(exe ${prefix}_${base})
    add_executable(${exe} ${src})
    target_link_libraries(${exe} PRIVATE ${ARG_DEPS} t52_testing GTest::gmock GTest::gtest_main)
    string(REGEX REPLACE "_test$" "" short ${base})
    set(lock "")
    if(short IN_LIST ARG_MACHINE_SERVER)
      set(lock RESOURCE_LOCK t52_machine_server)
    endif()
    gtest_discover_tests(${exe}
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
      PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT 300 ${lock}
      DISCOVERY_TIMEOUT 60)
    if(short IN_LIST ARG_CONCURRENCY)
      t52_concurrency_test(${exe} ${ARG_LABELS})
    endif()
  endforeach()
endfunction()

# t52_concurrency_test(<exe> <label>...): after its gtest_discover_tests,
# marks the discovered tests of exe with the labels and concurrency (a list
# of labels does not pass through the discovery's PROPERTIES), and adds exe
# to the target t52_concurrency_tests, the one the tsan preset builds.
function(t52_concurrency_test exe)
  set_property(GLOBAL APPEND PROPERTY T52_CONCURRENCY_TESTS ${exe})
  set(labels ${ARGN} concurrency)
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${exe}_labels.cmake)
  file(WRITE ${file}
    "if(${exe}_TESTS)\n"
    "  set_tests_properties(\${${exe}_TESTS} PROPERTIES LABELS \"${labels}\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()

# Called once at the end of the top CMakeLists.txt.
function(t52_concurrency_target)
  get_property(exes GLOBAL PROPERTY T52_CONCURRENCY_TESTS)
  add_custom_target(t52_concurrency_tests)
  add_dependencies(t52_concurrency_tests ${exes})
endfunction()
