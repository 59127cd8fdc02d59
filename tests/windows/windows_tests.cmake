# Tests of the Windows cross-build, run under Wine inside a private network namespace. They
# share one Wine prefix (made once per run by windows.wine_prefix) and take turns with it: each
# test starts and ends the prefix's wineserver in its own namespace.
set(WINE_PREFIX ${CMAKE_BINARY_DIR}/wine-prefix)
set(IN_NETNS ${CMAKE_CURRENT_SOURCE_DIR}/process/in_netns.sh)
set(WINE_RUN ${CMAKE_CURRENT_SOURCE_DIR}/windows/wine.sh)

add_test(NAME windows.wine_prefix COMMAND ${IN_NETNS} ${WINE_RUN} ${WINE_PREFIX} create)
set_tests_properties(windows.wine_prefix PROPERTIES
  TIMEOUT 300 LABELS windows FIXTURES_SETUP wine_prefix RESOURCE_LOCK wine_prefix)

# All unit tests in one Wine process: starting Wine per test would take minutes.
add_test(NAME windows.unit
  COMMAND ${IN_NETNS} ${WINE_RUN} ${WINE_PREFIX} run $<TARGET_FILE:quorvane_tests>
    --gtest_brief=1)
set_tests_properties(windows.unit PROPERTIES
  TIMEOUT 600 LABELS "windows;unit" FIXTURES_REQUIRED wine_prefix RESOURCE_LOCK wine_prefix)

# The real programs under Wine, driven by Linux clients (tests/windows/test_*.py).
file(GLOB WINDOWS_PROCESS_TESTS CONFIGURE_DEPENDS windows/test_*.py)
foreach(test_file ${WINDOWS_PROCESS_TESTS})
  get_filename_component(test_name ${test_file} NAME_WE)
  add_test(NAME windows.${test_name}
    COMMAND ${IN_NETNS} ${PY} -m unittest -v ${test_name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/windows)
  set_tests_properties(windows.${test_name} PROPERTIES
    TIMEOUT 300 LABELS "windows;process" FIXTURES_REQUIRED wine_prefix
    RESOURCE_LOCK wine_prefix
    ENVIRONMENT "QUORVANE_BUILD_DIR=${CMAKE_BINARY_DIR};QUORVANE_WINE_PREFIX=${WINE_PREFIX}")
endforeach()
