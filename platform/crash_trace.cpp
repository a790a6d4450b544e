#include "platform/crash_trace.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

namespace {

struct FatalSignal {
    int number;
    const char* name;
};

const FatalSignal fatalSignals[] = {
    {SIGSEGV, "SIGSEGV"}, {SIGBUS, "SIGBUS"}, {SIGFPE, "SIGFPE"}, {SIGILL, "SIGILL"}, {SIGABRT, "SIGABRT"},
};
constexpr int signalCount = sizeof fatalSignals / sizeof fatalSignals[0];

constexpr int MAX_FRAMES = 16;
// The handler's own frame and the system's signal trampoline come first.
constexpr int HANDLER_FRAMES = 2;

// Set once at installation, read by the handler.
char logPath[4096];
struct sigaction previousActions[signalCount];
// The handler runs here, so that a stack overflow of the UI thread is traced too.
alignas(16) char handlerStack[64 * 1024];

// One line put together without allocating: a signal handler may not.
struct Line {
    char text[3072];
    size_t used = 0;

    void add(const char* part) {
        while (*part && used < sizeof text - 2) text[used++] = *part++;
    }
    void addNumber(unsigned long long value, unsigned base = 10, int minDigits = 1) {
        char digits[32];
        int count = 0;
        while ((value > 0 || count < minDigits) && count < 32) {
            digits[count++] = "0123456789abcdef"[value % base];
            value /= base;
        }
        while (count > 0 && used < sizeof text - 2) text[used++] = digits[--count];
    }
    void end() { text[used++] = '\n'; }
};

// "YYYY-MM-DD hh:mm:ss" of a time in UTC, from the count of days since 1970
// (the civil calendar's rule; gmtime may not be called here).
void addUtcTime(Line& line, std::time_t now) {
    long long days = now / 86400, seconds = now % 86400;
    days += 719468;
    long long era = days / 146097;
    long long dayOfEra = days - era * 146097;
    long long yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    long long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    long long monthIndex = (5 * dayOfYear + 2) / 153;
    long long day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
    long long month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
    long long year = yearOfEra + era * 400 + (month <= 2);
    line.addNumber(year, 10, 4);
    line.add("-");
    line.addNumber(month, 10, 2);
    line.add("-");
    line.addNumber(day, 10, 2);
    line.add(" ");
    line.addNumber(seconds / 3600, 10, 2);
    line.add(":");
    line.addNumber(seconds / 60 % 60, 10, 2);
    line.add(":");
    line.addNumber(seconds % 60, 10, 2);
}

void addFrame(Line& line, void* address) {
    Dl_info info{};
    line.add(" ");
    if (dladdr(address, &info) && info.dli_fname && info.dli_fbase) {
        const char* name = std::strrchr(info.dli_fname, '/');
        line.add(name ? name + 1 : info.dli_fname);
        line.add("+0x");
        line.addNumber(static_cast<char*>(address) - static_cast<char*>(info.dli_fbase), 16);
    } else {
        line.add("0x");
        line.addNumber(reinterpret_cast<unsigned long long>(address), 16);
    }
}

void writeAll(int fd, const char* text, size_t size) {
    while (size > 0) {
        ssize_t put = write(fd, text, size);
        if (put <= 0) return;
        text += put;
        size -= size_t(put);
    }
}

volatile sig_atomic_t tracing = 0;

void onFatalSignal(int signal, siginfo_t* info, void*) {
    int which = 0;
    while (which < signalCount - 1 && fatalSignals[which].number != signal) ++which;
    if (!tracing) {
        tracing = 1;  // a fault while tracing goes straight on to the earlier handler
        Line line;
        line.add("Crashed: signal ");
        line.addNumber(unsigned(signal));
        line.add(" (");
        line.add(fatalSignals[which].name);
        line.add(") at ");
        addUtcTime(line, std::time(nullptr));
        line.add(" UTC; backtrace:");
        void* frames[MAX_FRAMES + HANDLER_FRAMES];
        int count = backtrace(frames, MAX_FRAMES + HANDLER_FRAMES);
        for (int i = HANDLER_FRAMES; i < count; ++i) addFrame(line, frames[i]);
        line.end();
        writeAll(STDERR_FILENO, line.text, line.used);
        if (logPath[0]) {
            int log = open(logPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
            if (log >= 0) {
                writeAll(log, line.text, line.used);
                close(log);
            }
        }
    }
    // Then the crash goes on as it would have: the earlier handler (the
    // system's default, or a sanitizer's) takes it.
    sigaction(signal, &previousActions[which], nullptr);
    // A signal that was sent is sent again; a fault comes again by itself
    // when the faulting instruction runs once more.
    if (info->si_code <= 0 || signal == SIGABRT) raise(signal);
}

}  // namespace

void installCrashTrace(const std::string& path) {
    std::memset(logPath, 0, sizeof logPath);
    if (path.size() < sizeof logPath) std::memcpy(logPath, path.data(), path.size());
    // The first backtrace loads the unwinder, which may allocate: not in the handler.
    void* frame[1];
    backtrace(frame, 1);
    stack_t stack{};
    stack.ss_sp = handlerStack;
    stack.ss_size = sizeof handlerStack;
    sigaltstack(&stack, nullptr);
    struct sigaction action = {};
    action.sa_sigaction = onFatalSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int i = 0; i < signalCount; ++i) sigaction(fatalSignals[i].number, &action, &previousActions[i]);
}
