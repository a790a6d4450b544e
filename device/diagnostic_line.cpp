#include "device/diagnostic_line.h"

#include <cstdio>

void errorLine(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
}
