# One way to register a test, so that every test carries labels and a timeout that CTest honours.
#
# Labels say what a test belongs to and what it needs; tools/test.sh picks each tree's tests by them:
#   area:   engine, app, shell, tools, fuzz       (every test has exactly one)
#   needs:  root (namespaces, TUN, nftables), peer (reference core, v2ray, nghttpd, s_server)
#   kind:   system (end to end in the network lab), concurrency (the code under test runs on more
#           than one thread; these also run under ThreadSanitizer)
set(QUILLON_TEST_AREAS engine app shell tools fuzz)

# A tree that runs only some tests (the sanitizer trees) names their labels here; tests without
# one of them are neither registered nor built in that tree.
set(QUILLON_TEST_LABELS "" CACHE STRING "Register and build only tests with one of these labels (empty: all)")

function(_quillon_test_wanted out labels)
  set(wanted TRUE)
  if(QUILLON_TEST_LABELS)
    set(wanted FALSE)
    foreach(label ${labels})
      if(label IN_LIST QUILLON_TEST_LABELS)
        set(wanted TRUE)
      endif()
    endforeach()
  endif()
  set(${out} ${wanted} PARENT_SCOPE)
endfunction()

function(_quillon_check_labels where labels)
  set(areas 0)
  foreach(label ${labels})
    if(label IN_LIST QUILLON_TEST_AREAS)
      math(EXPR areas "${areas} + 1")
    elseif(NOT label MATCHES "^(root|peer|system|concurrency)$")
      message(FATAL_ERROR "${where}: unknown test label '${label}'")
    endif()
  endforeach()
  if(NOT areas EQUAL 1)
    message(FATAL_ERROR "${where}: give exactly one of the labels ${QUILLON_TEST_AREAS}")
  endif()
endfunction()

# quillon_discover_tests(<target> LABELS <label>... [TIMEOUT <seconds>] [SERIAL]
#                        [ENVIRONMENT <VAR=value>...])
# Each test case of a GoogleTest binary becomes a CTest test. gtest_discover_tests flattens list
# values in PROPERTIES (LABELS "a;b" would swallow the properties after it), so labels, timeout and
# environment are set by a script of our own that CTest reads after the discovered list.
function(quillon_discover_tests target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "SERIAL" "TIMEOUT" "LABELS;ENVIRONMENT")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "quillon_discover_tests(${target}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  _quillon_check_labels("quillon_discover_tests(${target})" "${arg_LABELS}")
  _quillon_test_wanted(wanted "${arg_LABELS}")
  if(NOT wanted)
    set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL TRUE)
    return()
  endif()
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 120)
  endif()
  gtest_discover_tests(${target} TEST_LIST ${target}_TESTS DISCOVERY_TIMEOUT 120)

  set(props "LABELS [==[${arg_LABELS}]==] TIMEOUT ${arg_TIMEOUT}")
  if(arg_SERIAL)
    string(APPEND props " RUN_SERIAL TRUE")
  endif()
  if(arg_ENVIRONMENT)
    string(APPEND props " ENVIRONMENT [==[${arg_ENVIRONMENT}]==]")
  endif()
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}_test_properties.cmake)
  file(WRITE ${script}
    "if(${target}_TESTS)\n  set_tests_properties(\${${target}_TESTS} PROPERTIES ${props})\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()

# quillon_add_test(NAME <name> COMMAND <command>... LABELS <label>... [TIMEOUT <seconds>] [SERIAL]
#                  [WORKING_DIRECTORY <dir>] [ENVIRONMENT <VAR=value>...])
# A test that is one command. Exit code 77 marks it skipped (the code of tests/support's unittest
# runner and of the automake convention).
function(quillon_add_test)
  cmake_parse_arguments(PARSE_ARGV 0 arg "SERIAL" "NAME;TIMEOUT;WORKING_DIRECTORY"
                        "COMMAND;LABELS;ENVIRONMENT")
  if(arg_UNPARSED_ARGUMENTS OR NOT arg_NAME OR NOT arg_COMMAND)
    message(FATAL_ERROR "quillon_add_test(${arg_NAME}): needs NAME and COMMAND (${arg_UNPARSED_ARGUMENTS})")
  endif()
  _quillon_check_labels("quillon_add_test(${arg_NAME})" "${arg_LABELS}")
  _quillon_test_wanted(wanted "${arg_LABELS}")
  if(NOT wanted)
    return()
  endif()
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 120)
  endif()
  if(arg_WORKING_DIRECTORY)
    add_test(NAME ${arg_NAME} COMMAND ${arg_COMMAND} WORKING_DIRECTORY ${arg_WORKING_DIRECTORY})
  else()
    add_test(NAME ${arg_NAME} COMMAND ${arg_COMMAND})
  endif()
  set_tests_properties(${arg_NAME} PROPERTIES LABELS "${arg_LABELS}" TIMEOUT ${arg_TIMEOUT})
  if(arg_SERIAL)
    set_tests_properties(${arg_NAME} PROPERTIES RUN_SERIAL TRUE)
  endif()
  if(arg_ENVIRONMENT)
    set_tests_properties(${arg_NAME} PROPERTIES ENVIRONMENT "${arg_ENVIRONMENT}")
  endif()
  set_tests_properties(${arg_NAME} PROPERTIES SKIP_RETURN_CODE 77)
endfunction()

# quillon_add_python_tests(<name> MODULES <module>... LABELS <label>... [TIMEOUT <seconds>] [SERIAL]
#                          [WORKING_DIRECTORY <dir>] [ENVIRONMENT <VAR=value>...])
# Python unittest modules, run with the system's Python (Debian's python3 modules are its own).
function(quillon_add_python_tests name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "MODULES")
  quillon_add_test(NAME ${name}
    COMMAND /usr/bin/python3 -B ${QUILLON_UNITTEST_RUNNER} ${arg_MODULES}
    ${arg_UNPARSED_ARGUMENTS})
endfunction()
set(QUILLON_UNITTEST_RUNNER ${CMAKE_CURRENT_LIST_DIR}/../tests/support/run_unittest.py)
