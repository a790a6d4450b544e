#pragma once
// What a running process holds, read from /proc.
#include <set>
#include <string>

struct ProcessSample {
    bool ok = false;  // false: the process is gone
    long residentKb = 0;
    int descriptors = 0;
    int threads = 0;
    std::multiset<std::string> threadNames;     // for saying which thread came or went
    std::multiset<std::string> descriptorKinds;  // link targets, with socket and pipe numbers left out
};

ProcessSample readProcessSample(int pid);
// Several reads a short while apart, keeping the smallest counts, so that a
// descriptor or thread that lives for a moment (a device opened for one
// command, a reconnect) is not taken for one that stays.
ProcessSample readSteadySample(int pid, int reads, int gapMs);
// "+name" for each entry of `now` that is not in `before`, "-name" for the reverse.
std::string describeDifference(const std::multiset<std::string>& before, const std::multiset<std::string>& now);
