// voka-xplane-standin: the stand-in X-Plane, for trying the application
// without X-Plane.
//
//   voka-xplane-standin [--port N] [--beacon] [--icao CODE]
//                       [--set PATH=VALUE]... [--sweep PATH=LOW,HIGH,SECONDS]...
//
// It serves on 127.0.0.1 until interrupted and prints every request it takes.
#include "testing/demo/sweep.h"
#include "testing/xplane_standin/xplane_standin.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

static volatile std::sig_atomic_t interrupted = 0;

static void onSignal(int) { interrupted = 1; }

static int usage() {
    std::fprintf(stderr, "usage: voka-xplane-standin [--port N] [--beacon] [--icao CODE]\n"
                         "                           [--set PATH=VALUE]... [--sweep PATH=LOW,HIGH,SECONDS]...\n");
    return 2;
}

int main(int argc, char** argv) {
    XPlaneStandInOptions options;
    std::string icao;
    std::vector<std::pair<std::string, float>> values;
    std::vector<Sweep> sweeps;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        bool hasValue = i + 1 < argc;
        if (arg == "--port" && hasValue) {
            options.port = uint16_t(std::atoi(argv[++i]));
        } else if (arg == "--beacon") {
            options.beacon = true;
        } else if (arg == "--icao" && hasValue) {
            icao = argv[++i];
        } else if (arg == "--set" && hasValue) {
            std::string pair = argv[++i];
            size_t equals = pair.rfind('=');
            if (equals == std::string::npos || equals == 0) return usage();
            values.push_back({pair.substr(0, equals), float(std::atof(pair.c_str() + equals + 1))});
        } else if (arg == "--sweep" && hasValue) {
            Sweep sweep;
            if (!parseSweep(argv[++i], &sweep)) return usage();
            sweeps.push_back(sweep);
        } else {
            return usage();
        }
    }

    std::string error;
    XPlaneStandIn* standIn = startXPlaneStandIn(options, &error);
    if (!standIn) {
        std::fprintf(stderr, "voka-xplane-standin: %s\n", error.c_str());
        return 1;
    }
    if (!icao.empty()) setStandInText(standIn, "sim/aircraft/view/acf_ICAO", icao);
    for (const auto& [path, value] : values) setStandInDataref(standIn, path, value);
    std::printf("UDP port %u\n", xplaneStandInPort(standIn));
    std::fflush(stdout);

    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    size_t shown = 0;
    auto started = std::chrono::steady_clock::now();
    while (!interrupted) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        for (const Sweep& sweep : sweeps) setStandInDataref(standIn, sweep.name, float(sweepValue(sweep, elapsed)));
        XPlaneStandInState state = xplaneStandInState(standIn);
        for (; shown < state.requests.size(); ++shown) {
            const StandInRequest& request = state.requests[shown];
            std::printf("port %u: %s %s, index %d, %d a second\n", request.fromPort,
                        request.frequency == 0 ? "cancel" : "subscribe", request.path.c_str(), request.index,
                        request.frequency);
        }
        std::fflush(stdout);
    }
    XPlaneStandInState state = xplaneStandInState(standIn);
    std::printf("%zu subscriptions left\n", state.subscriptions.size());
    stopXPlaneStandIn(standIn);
    return 0;
}
