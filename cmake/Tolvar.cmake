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
# at the end; tests not listed count as short. The paced files, which run beside anything, come
# first.
set(TOLVAR_TEST_COSTS
  e2e.test_relay_slow_reader=340 e2e.test_relay_rules.built_in_pace=265
  e2e.test_relay_rules=185 e2e.test_channels=200 e2e.test_relay_rules.floods=60
  e2e.test_native_pacing=150 e2e.test_relay_schedules=175 e2e.test_relay=130
  e2e.test_kernel_trust=70 e2e.test_velkin_kernel=135 e2e.test_cells=130 tolvar_tests=140
  e2e.test_notebooks=57 e2e.test_mcp=45 e2e.test_hardening=36 velkin_tests=29 e2e.test_exec=27
  e2e.test_kernel_lifecycle=21 e2e.test_kernels=21 e2e.test_velkin_shell=21
  e2e.test_leftovers=20 e2e.test_server=14 e2e.test_native_process=12 pellum_tests=11)

# How the tests share the processors. The resource spec file that `make test` hands ctest has one
# slot for each half processor the run may use (TOLVAR_TEST_PROCESSORS: `nproc` at `make test`,
# which counts only the processors the run is pinned to). A test holds the slots of the processors
# it keeps busy: a flood (a client reading as fast as a gateway and a kernel send) two processors'
# worth, so that on two processors it runs alone, and a test whose kernels must start or end
# within a deadline is never starved beside it; other tests, which mostly wait on their kernels,
# half a processor each; the paced files, whose clients read a few hundred KB a second for
# minutes and whose floods are short, none, so that they run beside anything. A plain `ctest` (no
# spec file) ignores the slots.
set(TOLVAR_TEST_PROCESSORS "" CACHE STRING
  "Processors the tests may use (empty: the machine's); make test passes nproc")
set(TOLVAR_TEST_FLOODS e2e.test_channels e2e.test_native_pacing e2e.test_relay
  e2e.test_relay_schedules e2e.test_kernel_trust e2e.test_relay_rules.floods)
set(TOLVAR_TEST_PACED e2e.test_relay_slow_reader e2e.test_relay_rules
  e2e.test_relay_rules.built_in_pace)
# Paced files whose tests together outlast the rest of a run on many processors are split so that
# their parts run side by side, and a paced file's floods run apart, as floods: "FILE.PART=TEST"
# runs TEST alone as e2e.FILE.PART, and e2e.FILE runs the file's other tests.
set(TOLVAR_TEST_PARTS
  test_relay_rules.built_in_pace=test_a_sole_client_reading_3_kb_a_second_keeps_a_built_in_kernel_from_letting_go
  test_relay_rules.floods=test_a_sole_slow_client_of_a_kernel_that_drops_hears_the_end_of_a_flood)
if(TOLVAR_TESTS)
  set(processors ${TOLVAR_TEST_PROCESSORS})
  if(NOT processors MATCHES "^[1-9][0-9]*$")
    cmake_host_system_information(RESULT processors QUERY NUMBER_OF_LOGICAL_CORES)
  endif()
  math(EXPR TOLVAR_TEST_SLOTS "2 * ${processors}")
  file(WRITE ${PROJECT_BINARY_DIR}/test-resources.json
    "{\"version\": {\"major\": 1, \"minor\": 0},\n"
    " \"local\": [{\"processors\": [{\"id\": \"0\", \"slots\": ${TOLVAR_TEST_SLOTS}}]}]}\n")
endif()

function(tolvar_test_cost name)
  foreach(entry ${TOLVAR_TEST_COSTS})
    if(entry MATCHES "^${name}=([0-9]+)$")
      set_tests_properties(${name} PROPERTIES COST ${CMAKE_MATCH_1})
    endif()
  endforeach()
  if(name IN_LIST TOLVAR_TEST_PACED)
    return()
  endif()
  set(slots 1)
  if(name IN_LIST TOLVAR_TEST_FLOODS)
    set(slots 4)
  endif()
  if(slots GREATER TOLVAR_TEST_SLOTS)
    set(slots ${TOLVAR_TEST_SLOTS})
  endif()
  set_tests_properties(${name} PROPERTIES RESOURCE_GROUPS "processors:${slots}")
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
function(tolvar_e2e_test name)
  add_test(NAME ${name}
    COMMAND /usr/bin/python3 -m pytest -q -p no:cacheprovider ${ARGN}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "TOLVAR_BIN=$<TARGET_FILE:tolvar>;TOLVAR_BUILD_DIR=${PROJECT_BINARY_DIR}"
    TIMEOUT 1200)
  tolvar_test_cost(${name})
endfunction()

function(tolvar_e2e_tests dir)
  file(GLOB e2e_files CONFIGURE_DEPENDS ${dir}/test_*.py)
  foreach(file ${e2e_files})
    get_filename_component(name ${file} NAME_WE)
    # The file's entry runs what its parts do not, chosen by name: a deselected node id must be
    # given as pytest names it (relative to its root), which an absolute path never matches.
    set(others)
    foreach(part ${TOLVAR_TEST_PARTS})
      if(part MATCHES "^${name}\\.([a-z0-9_]+)=([a-z0-9_]+)$")
        set(part_name ${CMAKE_MATCH_1})
        set(test ${CMAKE_MATCH_2})
        tolvar_e2e_test(e2e.${name}.${part_name} ${file}::${test})
        list(APPEND others "not ${test}")
      endif()
    endforeach()
    if(others)
      list(JOIN others " and " rest)
      tolvar_e2e_test(e2e.${name} ${file} -k "${rest}")
    else()
      tolvar_e2e_test(e2e.${name} ${file})
    endif()
  endforeach()
endfunction()
