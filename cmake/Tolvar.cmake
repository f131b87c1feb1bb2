# tolvar_library(NAME name SOURCES_DIR dir [INCLUDE dir] [DEPS ...])
#   A static library from every .cpp in SOURCES_DIR (an INTERFACE library when there are none).
# tolvar_tests(NAME name SOURCES_DIR dir [DEPS ...])
#   One GoogleTest executable from every .cpp in SOURCES_DIR, registered with CTest. The platform's
#   test helpers (platform/tests: the async harness, JSON and process helpers) serve every suite.
function(tolvar_library)
  cmake_parse_arguments(A "" "NAME;SOURCES_DIR;INCLUDE" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${A_SOURCES_DIR}/*.cpp ${A_SOURCES_DIR}/*.c)
  if(NOT A_INCLUDE)
    set(A_INCLUDE ${CMAKE_CURRENT_SOURCE_DIR}/include)
  endif()
  if(srcs)
    add_library(${A_NAME} STATIC ${srcs})
    target_include_directories(${A_NAME} PUBLIC ${A_INCLUDE} PRIVATE ${A_SOURCES_DIR})
    target_link_libraries(${A_NAME} PUBLIC ${A_DEPS})
  else()
    add_library(${A_NAME} INTERFACE)
    target_include_directories(${A_NAME} INTERFACE ${A_INCLUDE})
    target_link_libraries(${A_NAME} INTERFACE ${A_DEPS})
  endif()
endfunction()

# What the longest tests took on two cores, two at a time, in seconds. With no timings of its own
# (a fresh clone), ctest starts the costliest first, so that none of them is left running alone
# at the end; tests not listed count as short.
set(TOLVAR_TEST_COSTS
  e2e.test_relay_slow_reader=340 e2e.test_channels=300 e2e.test_relay_rules=250
  e2e.test_native_pacing=190 e2e.test_relay_schedules=175 e2e.test_relay=165
  e2e.test_kernel_trust=150 e2e.test_velkin_kernel=135 e2e.test_cells=130 tolvar_tests=80
  e2e.test_notebooks=57 e2e.test_mcp=45 e2e.test_hardening=36 velkin_tests=29 e2e.test_exec=27
  e2e.test_kernel_lifecycle=21 e2e.test_kernels=21 e2e.test_velkin_shell=21
  e2e.test_leftovers=20 e2e.test_server=14 e2e.test_native_process=12 pellum_tests=11)

function(tolvar_test_cost name)
  foreach(entry ${TOLVAR_TEST_COSTS})
    if(entry MATCHES "^${name}=([0-9]+)$")
      set_tests_properties(${name} PROPERTIES COST ${CMAKE_MATCH_1})
    endif()
  endforeach()
endfunction()

function(tolvar_tests)
  cmake_parse_arguments(A "" "NAME;SOURCES_DIR" "DEPS" ${ARGN})
  if(NOT TOLVAR_TESTS)
    return()
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${A_SOURCES_DIR}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${A_NAME} ${srcs})
  target_include_directories(${A_NAME} PRIVATE ${A_SOURCES_DIR} ${PROJECT_SOURCE_DIR}/platform/tests)
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${A_NAME} COMMAND ${A_NAME} --gtest_brief=1)
  set_tests_properties(${A_NAME} PROPERTIES
    ENVIRONMENT "TOLVAR_SOURCE_DIR=${PROJECT_SOURCE_DIR};TOLVAR_BUILD_DIR=${PROJECT_BINARY_DIR}"
    TIMEOUT 600)
  tolvar_test_cost(${A_NAME})
endfunction()

# tolvar_e2e_tests(dir)
#   One CTest test per pytest file test_*.py in dir, named e2e.<file>, so that `ctest -j` runs
#   the files side by side (each waits mostly on its gateway and kernels); `ctest -R e2e` runs
#   them all. Files added later join at the next build.
function(tolvar_e2e_tests dir)
  file(GLOB e2e_files CONFIGURE_DEPENDS ${dir}/test_*.py)
  foreach(file ${e2e_files})
    get_filename_component(name ${file} NAME_WE)
    add_test(NAME e2e.${name}
      COMMAND /usr/bin/python3 -m pytest -q -p no:cacheprovider ${file}
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
    set_tests_properties(e2e.${name} PROPERTIES
      ENVIRONMENT "TOLVAR_BIN=$<TARGET_FILE:tolvar>;TOLVAR_BUILD_DIR=${PROJECT_BINARY_DIR}"
      TIMEOUT 1200)
    tolvar_test_cost(e2e.${name})
  endforeach()
endfunction()
