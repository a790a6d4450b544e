/*
 * Turns voka-soak's command line into a SoakOptions, which starts from the header's defaults.
 * Times are read as seconds with an optional s, m or h suffix, and an event takes either EVERY or
 * FIRST,EVERY. A --smoke anywhere on the line swaps in the short times before any other option is
 * read, so explicit options override it in any order. The first bad option stops parsing with a
 * message, and a last check makes the baseline fall before the end of the run. clockText formats
 * seconds for the run's output.
 */
#include "soak_options.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// The defaults in parentheses match the SoakOptions initializers: 2m,3m is {120, 180}. The smoke
// line matches useSmokeTimes.
const char* const soakUsage =
    "usage: voka-soak [--smoke] [--duration T] [--baseline T] [--sample T]\n"
    "                 [--lighting T] [--axis T] [--sim-drop T] [--replug T] [--update T] [--keep]\n"
    "Times are a number with s, m or h (\"90s\", \"20m\", \"2h\"). An event's option sets how often it\n"
    "happens; its first time stays as it is unless the option is given as FIRST,EVERY (\"2m,3m\").\n"
    "  --duration  length of the run (2h)\n"
    "  --baseline  the sample the last one is compared with (10m)\n"
    "  --sample    how often memory, descriptors and threads are read (1m)\n"
    "  --lighting  the simulator's pedestal lighting moves to its next level (20s,20s)\n"
    "  --axis      the window is checked for a moving steering axis (1m,2m)\n"
    "  --sim-drop  the simulator drops the connection or stops and starts again (2m,3m)\n"
    "  --replug    the tiller is unplugged and plugged in again (3m,4m)\n"
    "  --update    a firmware update runs through the Firmware Update page (5m,15m)\n"
    "  --smoke     two minutes with a one-minute baseline, every event at least once\n"
    "  --keep      keep the run folder (it is kept anyway when the run fails)\n";

// Accepts a non-negative number plus at most one unit letter and nothing after it. "90s" gives 90,
// "20m" 1200 and "2h" 7200. "5x" and "" fail. *seconds is written only on success.
static bool parseTime(const char* text, double* seconds) {
    char* end = nullptr;
    double value = std::strtod(text, &end);
    if (end == text || value < 0) return false;
    double unit = 1;
    if (*end == 'm') unit = 60, ++end;
    else if (*end == 'h') unit = 3600, ++end;
    else if (*end == 's') ++end;
    if (*end) return false;
    *seconds = value * unit;
    return true;
}

// With no comma only every is set, so first keeps its default or smoke value. With "2m,3m", first
// is 120 and every is 180. A first of 0 is allowed, but every must be above 0.
static bool parseEvent(const char* text, SoakEvent* event) {
    const char* comma = std::strchr(text, ',');
    if (!comma) return parseTime(text, &event->every) && event->every > 0;
    std::string first(text, size_t(comma - text));
    return parseTime(first.c_str(), &event->first) && parseTime(comma + 1, &event->every) && event->every > 0;
}

// The update is first at 35 s, so every event fires at least once in the 120 s run.
static void useSmokeTimes(SoakOptions* o) {
    o->duration = 120;
    o->baseline = 60;
    o->sampleEvery = 30;
    o->lighting = {5, 8};
    o->axisCheck = {3, 30};
    o->simulatorDrop = {10, 45};
    o->replug = {25, 45};
    o->update = {35, 60};
}

bool parseSoakOptions(int argc, char** argv, SoakOptions* options, std::string* error) {
    // The first pass applies --smoke ahead of everything, so "--duration 5m --smoke" keeps the 5
    // minutes.
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--smoke") == 0) useSmokeTimes(options);
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        if (name == "--smoke") continue;
        if (name == "--keep") {
            options->keepFolder = true;
            continue;
        }
        if (name == "-h" || name == "--help") {
            *error = "help";
            return false;
        }
        // Every option left from here takes the next argument as its value.
        if (i + 1 >= argc) {
            *error = "missing value after " + name;
            return false;
        }
        const char* value = argv[++i];
        bool ok = false;
        // Duration and sample must be above 0. A baseline of 0 passes here.
        if (name == "--duration") ok = parseTime(value, &options->duration) && options->duration > 0;
        else if (name == "--baseline") ok = parseTime(value, &options->baseline);
        else if (name == "--sample") ok = parseTime(value, &options->sampleEvery) && options->sampleEvery > 0;
        else if (name == "--lighting") ok = parseEvent(value, &options->lighting);
        else if (name == "--axis") ok = parseEvent(value, &options->axisCheck);
        else if (name == "--sim-drop") ok = parseEvent(value, &options->simulatorDrop);
        else if (name == "--replug") ok = parseEvent(value, &options->replug);
        else if (name == "--update") ok = parseEvent(value, &options->update);
        else {
            *error = "unknown option " + name;
            return false;
        }
        if (!ok) {
            *error = "bad value for " + name + ": " + value;
            return false;
        }
    }
    // With the 10m default baseline, "--duration 10m" alone fails here.
    if (options->baseline >= options->duration) {
        *error = "the baseline must come before the end of the run";
        return false;
    }
    return true;
}

std::string clockText(double seconds) {
    // Fractions are cut off. 3723.9 gives "1:02:03" and 123 gives "2:03".
    long s = long(seconds);
    char text[32];
    if (s >= 3600) std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
    return text;
}
