/*
 * Reads a process's resident memory, thread count, descriptor link targets and thread names from
 * /proc into a ProcessSample. readSteadySample repeats that read and keeps the lowest figures, and
 * describeDifference lists the multiset entries that differ between two samples.
 */
#include "process_sample.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

// Skipping names that start with a dot leaves out "." and ".."; an unreadable folder yields an
// empty set.
static std::multiset<std::string> folderEntries(const std::string& folder) {
    std::multiset<std::string> names;
    DIR* dir = opendir(folder.c_str());
    if (!dir) return names;
    while (dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.') names.insert(entry->d_name);
    closedir(dir);
    return names;
}

// "socket:[1234]" and "pipe:[1234]" become "socket" and "pipe": the numbers
// change on every reconnect without anything leaking.
static std::string descriptorKind(const std::string& target) {
    size_t bracket = target.find(":[");
    return bracket == std::string::npos ? target : target.substr(0, bracket);
}

ProcessSample readProcessSample(int pid) {
    ProcessSample sample;
    std::string base = "/proc/" + std::to_string(pid);
    std::ifstream status(base + "/status");
    if (!status) return sample;
    std::string line;
    bool haveRss = false;
    while (std::getline(status, line)) {
        std::istringstream fields(line);
        std::string key;
        fields >> key;
        // haveRss becomes true only when a number follows VmRSS:, so a status without that line
        // leaves ok false.
        if (key == "VmRSS:") haveRss = bool(fields >> sample.residentKb);
        if (key == "Threads:") fields >> sample.threads;
        if (key == "State:") {
            std::string state;
            fields >> state;
            // A zombie returns at once with ok still false and no descriptors or thread names
            // read.
            if (state == "Z") return sample;
        }
    }
    for (const std::string& fd : folderEntries(base + "/fd")) {
        char target[512];
        // readlink does not add a terminating zero, so the returned length builds the string.
        ssize_t length = readlink((base + "/fd/" + fd).c_str(), target, sizeof target - 1);
        if (length < 0) continue;  // closed while we looked
        sample.descriptorKinds.insert(descriptorKind(std::string(target, size_t(length))));
    }
    // The count is the multiset's size, so repeated kinds each count: two sockets and one pipe
    // give 3.
    sample.descriptors = int(sample.descriptorKinds.size());
    for (const std::string& task : folderEntries(base + "/task")) {
        std::ifstream comm(base + "/task/" + task + "/comm");
        std::string name;
        if (std::getline(comm, name)) sample.threadNames.insert(name);
    }
    sample.ok = haveRss;
    return sample;
}

// The first good read becomes best; later reads lower residentKb on its own, while a lower
// descriptor or thread count replaces its names too, keeping each count matched with its list. A
// failed read returns at once, and reads of zero returns a sample with ok false.
ProcessSample readSteadySample(int pid, int reads, int gapMs) {
    ProcessSample best;
    for (int i = 0; i < reads; ++i) {
        if (i) std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
        ProcessSample now = readProcessSample(pid);
        if (!now.ok) return now;
        if (!best.ok) {
            best = now;
            continue;
        }
        best.residentKb = std::min(best.residentKb, now.residentKb);
        if (now.descriptors < best.descriptors) {
            best.descriptors = now.descriptors;
            best.descriptorKinds = now.descriptorKinds;
        }
        if (now.threads < best.threads) {
            best.threads = now.threads;
            best.threadNames = now.threadNames;
        }
    }
    return best;
}

std::string describeDifference(const std::multiset<std::string>& before, const std::multiset<std::string>& now) {
    std::multiset<std::string> gained, lost;
    // On multisets the difference counts duplicates: before {socket, socket} and now {socket,
    // socket, socket} give gained {socket}, so the text is "+socket".
    std::set_difference(now.begin(), now.end(), before.begin(), before.end(), std::inserter(gained, gained.end()));
    std::set_difference(before.begin(), before.end(), now.begin(), now.end(), std::inserter(lost, lost.end()));
    std::string text;
    for (const std::string& name : gained) text += (text.empty() ? "+" : ", +") + name;
    for (const std::string& name : lost) text += (text.empty() ? "-" : ", -") + name;
    return text;
}
