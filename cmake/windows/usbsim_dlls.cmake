# Included from testing/usbsim on Windows: the virtual bus as the two DLLs the
# program loads, named as the real ones, in build/windows/virtual/ beside
# copies of the executables (a DLL beside the program is loaded first).
# Everything lives in the libusb one, so a program that loads both sees one
# bus; the hidapi one holds only the hidapi calls.
set(virtual_dir ${CMAKE_BINARY_DIR}/virtual)
add_library(usbsim_libusb_dll SHARED ${model_sources} libusb_api.cpp dropin.cpp ${CMAKE_SOURCE_DIR}/platform/clock.cpp)
add_library(usbsim_hidapi_dll SHARED hidapi_api.cpp)
target_link_libraries(usbsim_hidapi_dll PRIVATE usbsim_libusb_dll)
foreach(target usbsim_libusb_dll usbsim_hidapi_dll)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR} ${LIBUSB_INCLUDE_DIRS} ${HIDAPI_INCLUDE_DIRS})
  target_compile_definitions(${target} PRIVATE USBSIM_DROPIN)
  # PE has no symbol versioning: the libusb DLL exports its model too, for the hidapi one.
  target_link_options(${target} PRIVATE -Wl,--export-all-symbols -Wl,--exclude-libs,ALL -static)
  target_link_libraries(${target} PRIVATE Threads::Threads)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${virtual_dir})
endforeach()
set_target_properties(usbsim_libusb_dll PROPERTIES PREFIX "lib" OUTPUT_NAME usb-1.0)
set_target_properties(usbsim_hidapi_dll PROPERTIES PREFIX "lib" OUTPUT_NAME hidapi)
add_custom_target(usbsim_dropin ALL
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:voka-zuroziz-adudiv> $<TARGET_FILE:voka-pack> ${virtual_dir}
  DEPENDS usbsim_libusb_dll usbsim_hidapi_dll voka-zuroziz-adudiv voka-pack
  COMMENT "The executables beside the virtual bus")
