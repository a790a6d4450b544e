# voka_add_test(NAME SOURCES... [LIBS libs...] [LABELS labels...])
# One GoogleTest executable, registered with CTest as one test per suite run.
# Labels used by scripts/test: "gui" needs an X display, "threaded" also runs
# under ThreadSanitizer, "realstack" runs the system libusb and hidapi against
# devices emulated through umockdev (plain builds only; tests/scenarios). Other
# tests never touch the real USB bus: code that calls libusb or hidapi gets the
# virtual bus.
function(voka_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES} ${T_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  voka_use_virtual_usb(${name})
  add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT 600)
  # GUI tests start the single-instance application: two at once would meet.
  if("gui" IN_LIST T_LABELS)
    set_tests_properties(${name} PROPERTIES RUN_SERIAL TRUE)
  endif()
endfunction()

# voka_add_fuzzer(NAME SOURCES... [LIBS libs...] [CORPUS dir])
# A libFuzzer target, also registered with CTest (label "fuzz") for a short
# bounded run over its seed corpus; VOKA_FUZZ_SECONDS sets how long.
set(VOKA_FUZZ_SECONDS 20 CACHE STRING "seconds each fuzzer runs under CTest")
function(voka_add_fuzzer name)
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES} ${F_UNPARSED_ARGUMENTS})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  voka_use_virtual_usb(${name})
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus)
  file(MAKE_DIRECTORY ${work})
  # New inputs go to the scratch folder; the seed corpus in the tree is only read.
  add_test(NAME ${name} COMMAND ${name} -max_total_time=${VOKA_FUZZ_SECONDS} -print_final_stats=1 ${work} ${F_CORPUS})
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 900)
endfunction()
