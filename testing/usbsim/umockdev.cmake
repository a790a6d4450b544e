# The real USB stack in the tests: the device models served to the system's
# libusb and hidapi-hidraw through a umockdev testbed. Only in plain builds:
# umockdev's preload cannot run under the sanitizers.
# A plain test build needs it: without it the real-stack suites would vanish
# from the run without a word. scripts/setup installs it.
if(VOKA_TESTS AND NOT VOKA_SANITIZE AND NOT WIN32)
  pkg_check_modules(UMOCKDEV REQUIRED IMPORTED_TARGET umockdev-1.0)
else()
  pkg_check_modules(UMOCKDEV IMPORTED_TARGET umockdev-1.0)
endif()
if(UMOCKDEV_FOUND AND NOT VOKA_SANITIZE)
  set(USBSIM_REAL_STACK ON CACHE INTERNAL "the umockdev adapter is built")
  add_library(usbsim_umockdev STATIC ${model_sources} ${CMAKE_CURRENT_SOURCE_DIR}/umockdev_bus.cpp
              ${CMAKE_CURRENT_SOURCE_DIR}/umockdev_usbfs.cpp ${CMAKE_CURRENT_SOURCE_DIR}/umockdev_hidraw.cpp)
  target_include_directories(usbsim_umockdev SYSTEM PUBLIC ${LIBUSB_INCLUDE_DIRS} ${HIDAPI_INCLUDE_DIRS})
  target_link_libraries(usbsim_umockdev PUBLIC voka_platform PkgConfig::UMOCKDEV PkgConfig::LIBUSB PkgConfig::HIDAPI Threads::Threads)

  add_executable(usbsim-run ${CMAKE_CURRENT_SOURCE_DIR}/usbsim_run.cpp)
  target_link_libraries(usbsim-run PRIVATE usbsim_umockdev)
  find_program(UMOCKDEV_WRAPPER umockdev-wrapper REQUIRED)
else()
  set(USBSIM_REAL_STACK OFF CACHE INTERNAL "the umockdev adapter is built")
endif()
