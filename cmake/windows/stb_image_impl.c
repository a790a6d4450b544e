/* The implementation of stb_image, compiled once for the Windows build. */
#define STB_IMAGE_IMPLEMENTATION
#include <stb_image.h>
