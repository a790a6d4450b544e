// A crash leaves one line on the error stream and in the log, and the next
// start tells of it once.
#include "platform/crash_trace.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

std::string readAll(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// A deliberate fault, in a function of its own so that it shows in the
// backtrace: a write to a page that may not be written (not a null pointer,
// which the undefined-behaviour sanitizer would catch before the system).
[[gnu::noinline]] void crashOnPurpose(int how) {
    if (how == SIGSEGV) {
        void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        *static_cast<volatile int*>(page) = 1;
    } else {
        std::abort();
    }
}

// The crash ends the process as it would have without the trace: by the
// signal, or (under a sanitizer, whose handler comes next) with its report.
bool endedByTheCrash(int status, int signal) {
    return (WIFSIGNALED(status) && WTERMSIG(status) == signal) || (WIFEXITED(status) && WEXITSTATUS(status) != 0);
}

class CrashTrace : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/voka-crash-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
        log = folder + "/VOKA-ZurozizAdudiv.log";
    }
    void TearDown() override {
        std::remove(log.c_str());
        rmdir(folder.c_str());
    }
    std::string folder, log;
};

TEST_F(CrashTrace, AFaultLeavesOneLineOnTheErrorStreamAndInTheLog) {
    struct {
        int signal;
        const char* line;  // how the line begins
    } cases[] = {{SIGSEGV, "Crashed: signal 11 \\(SIGSEGV\\) at [0-9-]+ [0-9:]+ UTC; backtrace: "},
                 {SIGABRT, "Crashed: signal 6 \\(SIGABRT\\) at [0-9-]+ [0-9:]+ UTC; backtrace: "}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.signal);
        std::remove(log.c_str());
        EXPECT_EXIT(
            {
                installCrashTrace(log);
                crashOnPurpose(c.signal);
            },
            [&](int status) { return endedByTheCrash(status, c.signal); }, c.line);
        std::string text = readAll(log);
        ASSERT_EQ(text.rfind("Crashed: signal " + std::to_string(c.signal) + " (", 0), 0u) << text;
        EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line: " << text;
        EXPECT_NE(text.find(" crash_trace_test+0x"), std::string::npos) << "the test's own frames: " << text;
    }
}

// The handler takes no lock: a fault while another thread loads a library
// (the loader holds its lock while the library's constructors run) still
// leaves the line. Here the loading never ends, so neither does the lock.
TEST_F(CrashTrace, AFaultWhileTheLoaderHoldsItsLockStillLeavesTheLine) {
    int held[2];
    ASSERT_EQ(pipe(held), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        setenv("VOKA_LOADER_LOCK_HELD_FD", std::to_string(held[1]).c_str(), 1);
        installCrashTrace(log);
        std::thread([] { dlopen(LOADER_LOCK_HOLDER, RTLD_NOW); }).detach();
        char taken = 0;
        if (read(held[0], &taken, 1) != 1) _exit(3);
        crashOnPurpose(SIGSEGV);
        _exit(4);
    }
    close(held[0]);
    close(held[1]);
    std::string text;
    bool written = false;
    for (int i = 0; i < 1000 && !written; ++i) {  // up to 20 s
        text = readAll(log);
        written = !text.empty() && text.back() == '\n';
        if (!written) usleep(20000);
    }
    // Whatever comes after the line (the system's end of the process, or a
    // sanitizer's report, which may itself wait for the lock) is not this test's.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ASSERT_TRUE(written) << "no line within 20 s: the handler waits for the loader's lock";
    EXPECT_EQ(text.rfind("Crashed: signal 11 (SIGSEGV) at ", 0), 0u) << text;
    EXPECT_NE(text.find(" crash_trace_test+0x"), std::string::npos) << "the test's own frames: " << text;
}

TEST_F(CrashTrace, TheNextStartTellsOfTheCrashOnce) {
    std::ofstream(log) << "Crashed: signal 11 (SIGSEGV) at 2026-12-13 19:49:27 UTC; backtrace: a+0x1\n";
    EXPECT_EQ(takeCrashNotice(log), "The last run ended in a crash; its trace is in " + log + ".");
    EXPECT_EQ(takeCrashNotice(log), "");
    // The log keeps the trace.
    EXPECT_EQ(readAll(log).rfind("Crashed: signal 11", 0), 0u);
    // A later crash is told again.
    std::ofstream(log, std::ios::app) << "Crashed: signal 6 (SIGABRT) at 2026-12-14 08:00:00 UTC; backtrace: a+0x2\n";
    EXPECT_NE(takeCrashNotice(log), "");
    EXPECT_EQ(takeCrashNotice(log), "");
}

TEST_F(CrashTrace, NoLogOrNoCrashIsNothingToTell) {
    EXPECT_EQ(takeCrashNotice(log), "");
    EXPECT_EQ(takeCrashNotice(""), "");
    std::ofstream(log) << "";
    EXPECT_EQ(takeCrashNotice(log), "");
}

}  // namespace
