#include "sim/monitor_log.h"

#include <cstdarg>
#include <cstdio>

void monitorLog(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::vprintf(format, arguments);
    va_end(arguments);
    std::fflush(stdout);
}
