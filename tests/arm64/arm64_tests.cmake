# Tests of the arm64 cross-build, run on this machine under qemu-user (the toolchain file's
# CMAKE_CROSSCOMPILING_EMULATOR). Emulated code runs 10 to 30 times slower, so only the unit
# tests and a few process tests run here, with waits stretched accordingly.

# All unit tests in one emulated process: starting qemu per test would cost minutes. Left out:
# the prompt on a pseudo-terminal, whose child is another arm64 program that the test starts with
# execv, which the kernel cannot run without the emulator.
add_test(NAME arm64.unit
  COMMAND quorvane_tests --gtest_brief=1 --gtest_filter=-PromptOnATerminal.*)
set_tests_properties(arm64.unit PROPERTIES TIMEOUT 900 LABELS "arm64;unit")

# The programs' start-up (quorvane_relay with the BlueZ backend, as it ships), a 1 MiB echo
# through the simulated gadget, the beacon's bytes and an orderly stop on SIGTERM: the process
# tests of the native build, the programs started through the emulator (harness.RUNNER), each in
# a private network namespace.
set(ARM64_PROCESS_TESTS
  test_startup.StartUp.test_without_arguments_listens_on_2000_after_banner_and_verbose_line
  test_sim_relay.SimRelay.test_a_mebibyte_of_random_bytes_comes_back_exact_and_in_order
  test_beacon.DiscoveryBeacon.test_announces_while_no_client_is_connected
  test_stop.OrderlyStop.test_a_signal_with_a_client_and_the_link_up_closes_both_in_order)
list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " ARM64_RUNNER)
foreach(test_case ${ARM64_PROCESS_TESTS})
  string(REGEX MATCH "^[^.]+" test_name ${test_case})
  add_test(NAME arm64.process.${test_name}
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/process/in_netns.sh ${PY} -m unittest -v
      ${test_case}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/process)
  set_tests_properties(arm64.process.${test_name} PROPERTIES
    TIMEOUT 600 LABELS "arm64;process"
    ENVIRONMENT
      "QUORVANE_BUILD_DIR=${CMAKE_BINARY_DIR};QUORVANE_RUNNER=${ARM64_RUNNER};QUORVANE_TIME_SCALE=10")
endforeach()
