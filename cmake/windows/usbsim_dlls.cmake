# Included from testing/usbsim on Windows: the virtual bus as the two DLLs a
# real program loads, libusb-1.0.dll and hidapi.dll (placeholder until built).
