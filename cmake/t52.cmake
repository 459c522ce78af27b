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

# t52_tests(<prefix> [DEPS <lib>...] [LABELS <label>...] [MACHINE_SERVER <x>...])
# Each tests/<x>_test.cpp becomes <prefix>_<x>_test, registered with CTest.
# MACHINE_SERVER names the tests whose programs start the server on its
# machine-wide defaults (TCP port 4722, the named objects "T52_SERV"): they
# run one at a time, like the end-to-end server tests.
function(t52_tests prefix)
  cmake_parse_arguments(ARG "" "" "DEPS;LABELS;MACHINE_SERVER" ${ARGN})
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
  endforeach()
endfunction()
