enable_language(RC)

# What the Windows build needs beyond the shared lists.

# Debian's stb is a shared library on Linux; here its implementation is
# compiled from the installed header, once.
add_library(voka_stb STATIC ${PROJECT_SOURCE_DIR}/cmake/windows/stb_image_impl.c)
target_link_libraries(voka_stb PUBLIC PkgConfig::STB)
set_property(TARGET PkgConfig::STB APPEND PROPERTY INTERFACE_LINK_LIBRARIES voka_stb)

# The static GLFW and libusb need these system libraries after them.
set_property(TARGET PkgConfig::GLFW APPEND PROPERTY INTERFACE_LINK_LIBRARIES gdi32)
set_property(TARGET PkgConfig::HIDAPI APPEND PROPERTY INTERFACE_LINK_LIBRARIES setupapi)

# The artwork is drawn by a host tool; the cross-build takes it from a Linux
# build made first (scripts/build-windows does that).
set(VOKA_HOST_ARTWORK_DIR "" CACHE PATH "folder with the artwork drawn by a Linux build")

# Asio and CLI11 are header-only: the installed Debian headers, reached
# through the dependency folder's links so that no other Linux header is seen.
include_directories(SYSTEM ${VOKA_WINDOWS_DEPS}/include)
add_library(CLI11::CLI11 INTERFACE IMPORTED)
