# Included from tests/CMakeLists.txt in a build with the BlueZ backend.

# ---- Real BlueZ stack (label realstack) ------------------------------------------------------
# Boots Debian's kernel in QEMU with bluetoothd and two virtual LE controllers and runs
# quorvane_relay on one against an echo gadget on the other (tests/realstack/README.md). Needs
# root and Debian's package archive; skips (exit 77) only where QEMU cannot start. Runs once, in
# the build without sanitizers, alone (it keeps both cores busy).
if(QUORVANE_SANITIZE STREQUAL "")
  add_test(NAME realstack.bluez_vm
    COMMAND ${PY} ${CMAKE_CURRENT_SOURCE_DIR}/realstack/run.py --mode relay
      --relay $<TARGET_FILE:quorvane_relay> --out ${CMAKE_BINARY_DIR}/realstack-logs)
  set_tests_properties(realstack.bluez_vm PROPERTIES
    TIMEOUT 900 LABELS realstack SKIP_RETURN_CODE 77 RUN_SERIAL TRUE)
endif()

# --- BlueZ backend: tests against the mock BlueZ (tests/ble/bluez/mock_bluez.py) on a private bus ---
file(GLOB BLUEZ_TEST_SOURCES CONFIGURE_DEPENDS ble/bluez/*.cpp)
add_executable(quorvane_bluez_tests ${BLUEZ_TEST_SOURCES}
  ble/contract/platform_contract_test.cpp ble/contract/bluez_backend.cpp)
target_include_directories(quorvane_bluez_tests PRIVATE .)
target_compile_definitions(quorvane_bluez_tests PRIVATE
  QUORVANE_BLUEZ_TEST_DIR="${CMAKE_CURRENT_SOURCE_DIR}/ble/bluez")
target_link_libraries(quorvane_bluez_tests PRIVATE quorvane_ble_bluez GTest::gtest_main)
gtest_discover_tests(quorvane_bluez_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 180 LABELS bluez)

# The real quorvane_relay against the mock BlueZ, each in a private network namespace.
file(GLOB BLUEZ_PROCESS_TESTS CONFIGURE_DEPENDS ble/bluez/test_*.py)
foreach(test_file ${BLUEZ_PROCESS_TESTS})
  get_filename_component(test_name ${test_file} NAME_WE)
  add_test(NAME bluez.${test_name}
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/process/in_netns.sh ${PY} -m unittest -v ${test_name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/ble/bluez)
  set_tests_properties(bluez.${test_name} PROPERTIES
    TIMEOUT 300 LABELS "bluez;process"
    ENVIRONMENT "QUORVANE_BUILD_DIR=${CMAKE_BINARY_DIR}")
endforeach()

