# One CTest test per googletest suite of a test executable, named <tier>.<Suite> (parameterized
# suites keep their prefix: db.Entities/ActivityTeamTest). The cases of a suite run in one
# process, one after the other, each with its own fixture, so a tier pays the start of a
# process (and of its shared set-up) once per suite instead of once per case; suites still run
# in parallel. A failing case is named by googletest's "[  FAILED  ]" line in the output, and
# scripts/test lists them all at the end. One case alone:
#   build/tests/quorvel_<tier>_tests --gtest_filter='Suite.Case'
#
# Used in two ways: quorvel_add_suites() at configure time, and this file as a script run
# after every link of the executable, which lists its suites.

if(CMAKE_SCRIPT_MODE_FILE)
  execute_process(
    COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
    WORKING_DIRECTORY "${TEST_WORKING_DIR}"
    TIMEOUT 60
    OUTPUT_VARIABLE listing
    ERROR_VARIABLE listing_errors
    RESULT_VARIABLE listed)
  if(NOT listed EQUAL 0)
    file(REMOVE "${CTEST_FILE}")
    message(FATAL_ERROR "Listing the tests of ${TEST_EXECUTABLE} failed (${listed}):\n"
                        "${listing}${listing_errors}")
  endif()
  # Parameter values printed after the cases may hold brackets and semicolons, which would
  # join lines in a CMake list; only the suite lines matter.
  string(REGEX REPLACE "[][;\\]" "_" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(script "")
  foreach(line IN LISTS lines)
    # Suites start at the first column and end in a dot; cases are indented below them.
    if(line MATCHES "^([^ #][^ ]*)\\.( |$)")
      set(suite "${CMAKE_MATCH_1}")
      set(name "${TEST_TIER}.${suite}")
      string(APPEND script
        "add_test([==[${name}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${suite}.*]==])\n"
        "set_tests_properties([==[${name}]==] PROPERTIES LABELS ${TEST_TIER}"
        " WORKING_DIRECTORY [==[${TEST_WORKING_DIR}]==])\n")
    endif()
  endforeach()
  file(WRITE "${CTEST_FILE}" "${script}")
  return()
endif()

set(QUORVEL_GTEST_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

function(quorvel_add_suites target tier)
  set(ctest_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake)
  add_custom_command(
    TARGET ${target} POST_BUILD
    BYPRODUCTS ${ctest_file}
    COMMAND ${CMAKE_COMMAND}
            -D TEST_EXECUTABLE=$<TARGET_FILE:${target}>
            -D TEST_WORKING_DIR=${CMAKE_CURRENT_BINARY_DIR}
            -D TEST_TIER=${tier}
            -D CTEST_FILE=${ctest_file}
            -P ${QUORVEL_GTEST_SUITES_SCRIPT}
    VERBATIM)
  file(WRITE ${include_file}
    "if(EXISTS \"${ctest_file}\")\n"
    "  include(\"${ctest_file}\")\n"
    "else()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
