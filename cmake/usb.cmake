# voka_usb: "a libusb and a hidapi", for the code that talks to the tiller and
# its boot loader. Which one serves an executable is that executable's choice,
# made with its VOKA_USB property: unset, the system libusb-1.0 and
# hidapi-hidraw; "virtual", the virtual USB bus (testing/usbsim), as every test
# of application code has it. The libraries that use USB link voka_usb, so the
# chosen implementation comes after them on the link line.
add_library(voka_usb INTERFACE)
target_include_directories(voka_usb SYSTEM INTERFACE ${LIBUSB_INCLUDE_DIRS} ${HIDAPI_INCLUDE_DIRS})
set(virtual_usb "$<STREQUAL:$<TARGET_PROPERTY:VOKA_USB>,virtual>")
target_link_libraries(voka_usb INTERFACE
  "$<${virtual_usb}:usbsim>"
  "$<$<NOT:${virtual_usb}>:PkgConfig::LIBUSB>"
  "$<$<NOT:${virtual_usb}>:PkgConfig::HIDAPI>")
unset(virtual_usb)

# voka_use_virtual_usb(TARGET): the executable runs on the virtual bus.
function(voka_use_virtual_usb target)
  set_target_properties(${target} PROPERTIES VOKA_USB virtual)
endfunction()
