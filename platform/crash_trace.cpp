#include "platform/crash_trace.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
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

// Where a frame lies: its module's file name and the offset from the
// module's load address.
struct FrameModule {
    char name[64];
    unsigned long long offset;
};

// The handler learns the modules from /proc/self/maps, with plain system
// calls: dladdr takes the loader's lock, which the crashed thread or another
// one may hold (a library being loaded), and would wait for it for ever.
char mapsLine[4096 + 128];  // one line; static, not on the handler's stack
char basePath[4096];        // the file whose load address is `base`
unsigned long long base = 0;

unsigned long long readHex(const char*& at) {
    unsigned long long value = 0;
    for (;; ++at) {
        char c = *at;
        int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0) return value;
        value = value * 16 + unsigned(digit);
    }
}

void skipField(const char*& at) {
    while (*at && *at != ' ') ++at;
    while (*at == ' ') ++at;
}

// One line: "start-end perms offset device inode   path".
void takeMapping(const char* line, void* const* frames, int count, FrameModule* modules) {
    const char* at = line;
    unsigned long long start = readHex(at);
    if (*at++ != '-') return;
    unsigned long long end = readHex(at);
    skipField(at);  // the end's field
    skipField(at);  // perms
    unsigned long long offset = readHex(at);
    skipField(at);
    skipField(at);  // device
    skipField(at);  // inode
    const char* path = at;
    if (path[0] != '/') return;  // anonymous memory, the stack, the vdso
    // A module's first mapping gives its load address; its later ones share it.
    if (offset == 0 || std::strcmp(path, basePath) != 0) {
        base = start - offset;
        std::strncpy(basePath, path, sizeof basePath - 1);
    }
    const char* slash = std::strrchr(path, '/');
    for (int i = 0; i < count; ++i) {
        auto address = reinterpret_cast<unsigned long long>(frames[i]);
        if (address < start || address >= end) continue;
        std::strncpy(modules[i].name, slash + 1, sizeof modules[i].name - 1);
        modules[i].offset = address - base;
    }
}

void findModules(void* const* frames, int count, FrameModule* modules) {
    int maps = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (maps < 0) return;
    char chunk[1024];
    size_t used = 0;
    for (;;) {
        ssize_t got = read(maps, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        for (ssize_t i = 0; i < got; ++i) {
            if (chunk[i] != '\n') {
                if (used < sizeof mapsLine - 1) mapsLine[used++] = chunk[i];
                continue;
            }
            mapsLine[used] = 0;
            used = 0;
            takeMapping(mapsLine, frames, count, modules);
        }
    }
    close(maps);
}

void addFrame(Line& line, void* address, const FrameModule& module) {
    line.add(" ");
    if (module.name[0]) {
        line.add(module.name);
        line.add("+0x");
        line.addNumber(module.offset, 16);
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
        FrameModule modules[MAX_FRAMES + HANDLER_FRAMES] = {};
        findModules(frames, count, modules);
        for (int i = HANDLER_FRAMES; i < count; ++i) addFrame(line, frames[i], modules[i]);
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
