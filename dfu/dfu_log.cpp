/*
 * Writes whole diagnostic lines, each in one flushed write: dfuLog to a stream that can be swapped
 * at run time, dfuError always to stderr.
 */
#include "dfu/dfu_log.h"

#include <atomic>
#include <cstdio>

static void writeLine(std::FILE* stream, const std::string& line) {
    // One write per line, so lines of two threads never interleave.
    std::string text = line + '\n';
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

static std::atomic<std::FILE*> logStream{stdout};

void setDFULogStream(std::FILE* stream) { logStream.store(stream); }

void dfuLog(const std::string& line) {
    // Loaded once per line: nullptr drops the line, and a swap from another thread applies from
    // the next line.
    if (std::FILE* stream = logStream.load()) writeLine(stream, line);
}

void dfuError(const std::string& line) { writeLine(stderr, line); }

std::string dfuHex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", unsigned(value));
    return text;
}
