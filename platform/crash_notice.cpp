// The next start's side of the crash trace: both systems write the same log.
#include "platform/crash_trace.h"

#include <fstream>
#include <string>

static const char crashLinePrefix[] = "Crashed: ";
static const char toldLine[] = "Told at the next start.";

std::string takeCrashNotice(const std::string& logPath) {
    if (logPath.empty()) return "";
    std::ifstream log(logPath, std::ios::binary);
    if (!log) return "";
    std::string line, last;
    while (std::getline(log, line))
        if (!line.empty()) last = line;
    log.close();
    if (last.rfind(crashLinePrefix, 0) != 0) return "";
    std::ofstream(logPath, std::ios::binary | std::ios::app) << toldLine << '\n';
    return "The last run ended in a crash; its trace is in " + logPath + ".";
}
