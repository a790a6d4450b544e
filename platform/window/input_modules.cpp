#include "platform/window/input_modules.h"

// X11 has no such libraries to keep.
void keepInputModulesLoaded() {}
