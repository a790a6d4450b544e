#pragma once
// The lighting monitor's diagnostics: printf-formatted text on standard
// output, flushed at once so that lines from two threads never sit in a buffer.
#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
void monitorLog(const char* format, ...);
