#pragma once
// "--smoke": run each benchmark once and briefly, to show that it still runs
// (scripts/test does this); its figures mean nothing. Taken out of argv
// before Google Benchmark sees the arguments.
#include <cstring>

inline bool takeSmokeFlag(int& argc, char** argv) {
    bool smoke = false;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--smoke") == 0)
            smoke = true;
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    argv[argc] = nullptr;
    return smoke;
}
