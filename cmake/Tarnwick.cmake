# tarnwick_publish_headers(<target> <source>...)
# Gives a target an include root of its own: build/include/<target>/ holds a link to each of its headers
# under the header's path below src/, so "folder/Header.h" is found by the target and by what links it, and
# a header of a library that is not linked is not found at all.
function(tarnwick_publish_headers target)
  set(root "${CMAKE_BINARY_DIR}/include/${target}")
  file(REMOVE_RECURSE "${root}")
  foreach(source IN LISTS ARGN)
    if(NOT source MATCHES "\\.h$")
      continue()
    endif()
    get_filename_component(header "${source}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    file(RELATIVE_PATH relative "${CMAKE_SOURCE_DIR}/src" "${header}")
    get_filename_component(folder "${root}/${relative}" DIRECTORY)
    file(MAKE_DIRECTORY "${folder}")
    file(CREATE_LINK "${header}" "${root}/${relative}" SYMBOLIC)
  endforeach()
  target_include_directories(${target} PUBLIC "${root}")
endfunction()

# tarnwick_strict_warnings(<target>)
# The project's own code and its tests build without warnings; third-party headers are not held to it.
function(tarnwick_strict_warnings target)
  if(TARNWICK_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# tarnwick_strict_warnings_in(<folder>)
# The same for every program and library a folder of tests defines.
function(tarnwick_strict_warnings_in folder)
  get_property(targets DIRECTORY "${folder}" PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      tarnwick_strict_warnings(${target})
    endif()
  endforeach()
endfunction()

# tarnwick_add_library(<folder-name> SOURCES ... DEPS ...)
# One static library per source folder, named tarnwick_<name>, publishing its own headers.
function(tarnwick_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(tarnwick_${name} STATIC ${ARG_SOURCES})
  tarnwick_publish_headers(tarnwick_${name} ${ARG_SOURCES})
  target_include_directories(tarnwick_${name} PUBLIC ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(tarnwick_${name} PUBLIC ${ARG_DEPS})
  tarnwick_strict_warnings(tarnwick_${name})
endfunction()

# tarnwick_add_test(<label> SOURCES ... DEPS ... [GUI])
# One GoogleTest executable per test folder; its cases carry the folder as CTest label.
function(tarnwick_add_test label)
  cmake_parse_arguments(ARG "GUI" "" "SOURCES;DEPS" ${ARGN})
  string(REPLACE "/" "_" target "tests_${label}")
  add_executable(${target} ${ARG_SOURCES})
  if(ARG_GUI)
    set(main tarnwick_test_main_gui)
  else()
    set(main tarnwick_test_main)
  endif()
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} tarnwick_test_support ${main} GTest::gtest GTest::gmock)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    NO_PRETTY_VALUES
    PROPERTIES LABELS "${label}" ENVIRONMENT "QT_QPA_PLATFORM=offscreen;TARNWICK_BUILD_DIR=${CMAKE_BINARY_DIR}"
    DISCOVERY_TIMEOUT 60)
endfunction()

# tarnwick_add_screenshot_check(<program> [<variant> <argument>...])
# Runs a screenshot program on a virtual X display as a CTest case (label "screenshots"): the program writes
# <state>-<lang>-<light|dark>.png into build/screenshots/<program> and fails on a picture it could not write or
# that came out of one colour; exit 77 skips the case. A variant is a further case, named after it, that
# passes the arguments after the folder.
function(tarnwick_add_screenshot_check program)
  set(folder "${CMAKE_BINARY_DIR}/screenshots/${program}")
  set(name "screenshots.${program}")
  set(arguments ${ARGN})
  if(arguments)
    list(POP_FRONT arguments variant)
    set(name "${name}.${variant}")
  endif()
  # A runtime folder of the checks' own: without one Qt makes one in the shared temporary folder and leaves it.
  set(runtime "${CMAKE_BINARY_DIR}/screenshots/runtime")
  file(MAKE_DIRECTORY "${runtime}")
  file(CHMOD "${runtime}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  # Bounded inside CTest's own limit, so that a program that hangs leaves the stacks of its threads. No session
  # bus is there: without an address libdbus would fork the threaded program to autolaunch one.
  add_test(NAME "${name}"
    COMMAND ${CMAKE_COMMAND} -E env --unset=QT_QPA_PLATFORM ${CMAKE_SOURCE_DIR}/scripts/run-bounded 300
            xvfb-run -a -s "-screen 0 1400x900x24" $<TARGET_FILE:${program}> "${folder}" ${arguments})
  set_tests_properties("${name}" PROPERTIES LABELS screenshots TIMEOUT 480 SKIP_RETURN_CODE 77
    ENVIRONMENT "TARNWICK_BUILD_DIR=${CMAKE_BINARY_DIR};XDG_RUNTIME_DIR=${runtime};DBUS_SESSION_BUS_ADDRESS=unix:path=${runtime}/bus")
endfunction()
