#pragma once
// A crash leaves a trace. On a fatal signal (on Windows an unhandled
// exception) the program writes one line, with the signal and a short
// backtrace, to the error stream and appends it to a log file; then the
// crash goes on as it would have (a core dump, the system's report). The next
// start finds the line and tells, once, that the last run ended in a crash.
//
// The line: "Crashed: signal 11 (SIGSEGV) at 2026-12-13 19:49:27 UTC;
// backtrace: voka-zuroziz-adudiv+0x1a2b3 libc.so.6+0x3c050 ...", each frame
// as its module and the offset in it (addr2line -e MODULE OFFSET names the
// source line).
#include <string>

// Installs the handlers; the log is only opened (created, appended to) at a
// crash. logPath "" for the error stream only. Call once, early.
void installCrashTrace(const std::string& logPath);

// The notice for a crash of the last run that has not been told yet, ""
// when there is none; the log then records that it was told, so the next
// start says nothing.
std::string takeCrashNotice(const std::string& logPath);
