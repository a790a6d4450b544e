/*
 * Turns the flasher's percentage into progress output. startFlashProgress records the stream,
 * whether it is a terminal, the image size, the block count and the start time. showFlashProgress
 * then does one of two things: on a terminal it redraws a bar in place with a carriage return, and
 * otherwise it prints a plain line whenever the percentage enters a new tens step.
 * endFlashProgress closes a drawn bar's line. Call start first, then show any number of times,
 * then end once before other output.
 */
#include "tools/voka-pack/flash_progress.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <unistd.h>

static constexpr int barWidth = 30;

FlashProgress startFlashProgress(std::FILE* stream, size_t totalBytes, size_t blockSize) {
    FlashProgress p;
    p.stream = stream;
    p.terminal = isatty(fileno(stream));
    p.totalBytes = totalBytes;
    p.blockSize = blockSize;
    // Blocks round up, so 2049 bytes in 1024-byte blocks give 3. A zero block size gives 0 blocks,
    // and every report then shows 0 bytes done.
    p.blocks = blockSize ? (totalBytes + blockSize - 1) / blockSize : 0;
    p.start = std::chrono::steady_clock::now();
    return p;
}

std::string flashProgressBar(size_t doneBytes, size_t totalBytes, double seconds) {
    // More than the whole would make a negative blank count.
    doneBytes = std::min(doneBytes, totalBytes);
    // An empty image counts as complete, so the bar is full instead of dividing by zero.
    double share = totalBytes ? double(doneBytes) / double(totalBytes) : 1.0;
    // Rounds to the nearest cell: 50 % of 30 cells is 15.
    int filled = std::clamp(int(share * barWidth + 0.5), 0, barWidth);
    std::string bar = "[";
    bar.append(size_t(filled), '#').append(size_t(barWidth - filled), ' ') += ']';
    double speed = seconds > 0 ? double(doneBytes) / seconds : 0;
    char text[160];
    // At the first report no time has passed and speed is 0, so only percent and bytes appear,
    // with no speed or time left.
    if (speed > 0) {
        double left = double(totalBytes - doneBytes) / speed;
        std::snprintf(text, sizeof text, " %3d%%  %zu/%zu bytes  %.1f KiB/s  %.1f s left", int(share * 100 + 0.5),
                      doneBytes, totalBytes, speed / 1024, left);
    } else {
        std::snprintf(text, sizeof text, " %3d%%  %zu/%zu bytes", int(share * 100 + 0.5), doneBytes, totalBytes);
    }
    return bar + text;
}

void showFlashProgress(FlashProgress& p, float percent) {
    // Maps the percentage back onto whole blocks, then bytes, capped at the total because the last
    // block may be short. For 2049 bytes in blocks of 1024, 50 % is 1.5 blocks, which rounds to 2,
    // giving 2048 bytes.
    size_t blocksDone = size_t(std::lround(double(percent) * double(p.blocks) / 100.0));
    size_t done = std::min(p.totalBytes, blocksDone * p.blockSize);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - p.start).count();
    if (p.terminal) {
        std::fprintf(p.stream, "\r%s", flashProgressBar(done, p.totalBytes, seconds).c_str());
        p.barShown = true;
    } else {
        // Steps are tens of percent: 0–9 % is step 0 and 100 % is step 10. A line prints only when
        // the step differs from the last one printed, and the initial -1 lets the first report
        // print.
        int step = int(percent) / 10;
        if (step == p.lastPlainStep) return;
        p.lastPlainStep = step;
        std::fprintf(p.stream, "Writing: %d%% (%zu/%zu bytes)\n", int(percent), done, p.totalBytes);
    }
    std::fflush(p.stream);
}

void endFlashProgress(FlashProgress& p) {
    // Only a drawn bar leaves the cursor mid-line; plain lines already end in a newline.
    if (!p.barShown) return;
    std::fputc('\n', p.stream);
    std::fflush(p.stream);
    p.barShown = false;
}
