#pragma once
// A value that moves from LOW to HIGH and back in SECONDS, over and over:
// the stand-ins' demo programs sweep a lighting value this way.
#include <cmath>
#include <cstdio>
#include <string>

struct Sweep {
    std::string name;
    double low, high, seconds;
};

// "NAME=LOW,HIGH,SECONDS"
inline bool parseSweep(const std::string& text, Sweep* sweep) {
    size_t equals = text.rfind('=');
    if (equals == std::string::npos || equals == 0) return false;
    sweep->name = text.substr(0, equals);
    char extra = 0;
    int read = std::sscanf(text.c_str() + equals + 1, "%lf,%lf,%lf%c", &sweep->low, &sweep->high, &sweep->seconds, &extra);
    return read == 3 && sweep->seconds > 0;
}

inline double sweepValue(const Sweep& sweep, double elapsedSeconds) {
    double phase = std::fmod(elapsedSeconds, sweep.seconds) / sweep.seconds;
    double level = phase < 0.5 ? phase * 2 : (1 - phase) * 2;
    return sweep.low + (sweep.high - sweep.low) * level;
}
