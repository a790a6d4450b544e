// What voka-pack flash draws while it writes.
#include "tools/voka-pack/flash_progress.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

// Each row traces the bar's arithmetic: the 30 cells fill in proportion to done/total, so
// 1024/2048 gives 15 '#'. Speed is done over seconds, so 1024 bytes in 0.5 s is 2.0 KiB/s. Time
// left is the remaining 1024 bytes at 2048 B/s, which is 0.5 s. At zero seconds no speed or time
// is printed. A done count past the total (3000) is shown as the total and 100%.
TEST(FlashProgressBar, ShareBytesSpeedAndTimeLeft) {
    struct Case {
        size_t done, total;
        double seconds;
        const char* text;
    } cases[] = {
        {0, 2048, 0.0, "[                              ]   0%  0/2048 bytes"},
        {1024, 2048, 0.5, "[###############               ]  50%  1024/2048 bytes  2.0 KiB/s  0.5 s left"},
        {2048, 2048, 1.0, "[##############################] 100%  2048/2048 bytes  2.0 KiB/s  0.0 s left"},
        {3000, 2048, 1.0, "[##############################] 100%  2048/2048 bytes  2.0 KiB/s  0.0 s left"},
    };
    for (const Case& c : cases) EXPECT_EQ(flashProgressBar(c.done, c.total, c.seconds), c.text);
}

// A temporary file is not a terminal, so each block prints a whole line instead of redrawing a
// bar. 5000 bytes in 2048-byte blocks give 3 blocks, whose byte counts 2048, 4096 and 5000 stop at
// the total. 66.67% prints as 66, so the percentage is cut, not rounded.
TEST(FlashProgressBar, PlainLinesEveryTenPercentOffATerminal) {
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    FlashProgress p = startFlashProgress(file, 5000, 2048);  // 3 blocks
    ASSERT_FALSE(p.terminal);
    for (float percent : {100.0f / 3, 200.0f / 3, 100.0f}) showFlashProgress(p, percent);
    endFlashProgress(p);
    std::rewind(file);
    // The buffer keeps one byte spare, and the expected string is built from the n bytes actually
    // read, so a longer output fails the comparison instead of overflowing.
    char text[512] = {};
    size_t n = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    EXPECT_EQ(std::string(text, n), "Writing: 33% (2048/5000 bytes)\nWriting: 66% (4096/5000 bytes)\n"
                                    "Writing: 100% (5000/5000 bytes)\n");
}
