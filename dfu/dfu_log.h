#pragma once
// The flasher's diagnostics: whole lines, progress on the standard output
// stream and failures on the standard error stream, each flushed at once so
// that a line is never lost or split when the program stops.
#include <cstdint>
#include <cstdio>
#include <string>

void dfuLog(const std::string& line);
// Where dfuLog lines go: standard output unless a tool that draws its own
// progress sends them elsewhere (nullptr: nowhere). Failures stay on stderr.
void setDFULogStream(std::FILE* stream);
void dfuError(const std::string& line);

// Lower-case hexadecimal without leading zeros ("483", "df11", "0").
std::string dfuHex(uint32_t value);
