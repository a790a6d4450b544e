#pragma once
// What `voka-pack flash` shows while it writes: a bar redrawn in place on a
// terminal, plain lines every 10 % otherwise.
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <string>

struct FlashProgress {
    std::FILE* stream = stdout;
    bool terminal = false;
    size_t totalBytes = 0;
    size_t blockSize = 0;
    size_t blocks = 0;
    std::chrono::steady_clock::time_point start;
    int lastPlainStep = -1;  // last 10 % step printed as a plain line
    bool barShown = false;
};

FlashProgress startFlashProgress(std::FILE* stream, size_t totalBytes, size_t blockSize);
// Called with the flasher's percentage (0..100).
void showFlashProgress(FlashProgress& progress, float percent);
// Ends the bar's line, so that what follows starts on a line of its own.
void endFlashProgress(FlashProgress& progress);

// "[#####     ]  50%  1024/2048 bytes  12.5 KiB/s  0.1 s left": one redraw of the bar.
std::string flashProgressBar(size_t doneBytes, size_t totalBytes, double seconds);
