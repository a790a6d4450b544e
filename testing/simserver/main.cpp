// voka-simserver: the stand-in flight simulator, for trying the application
// without the simulator.
//
//   voka-simserver [--port N] [--ipv6] [--no-pipe] [--pipe-name NAME]
//                  [--script FILE] [--set NAME=VALUE]... [--fault NAME]
//                  [--sweep NAME=LOW,HIGH,SECONDS]... [--refuse NAME]...
//
// It serves until interrupted and prints every message it receives.
#include "testing/demo/sweep.h"
#include "testing/simserver/simserver.h"

#include <csignal>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

static volatile std::sig_atomic_t interrupted = 0;

static void onSignal(int) { interrupted = 1; }

static bool parseFault(const std::string& name, SimFault* fault) {
    static const struct {
        const char* name;
        SimFault fault;
    } faults[] = {{"close-mid-message", SimFault::CloseMidMessage},
                  {"oversize", SimFault::OversizeSizeWord},
                  {"undersize", SimFault::UndersizeSizeWord},
                  {"two-in-one", SimFault::TwoMessagesInOneWrite},
                  {"split-in-three", SimFault::SplitInThree},
                  {"one-byte", SimFault::OneByteAtATime},
                  {"stop-answering", SimFault::StopAnswering}};
    for (const auto& entry : faults)
        if (name == entry.name) return *fault = entry.fault, true;
    return false;
}

static int usage() {
    std::fprintf(stderr,
                 "usage: voka-simserver [--port N] [--ipv6] [--no-pipe] [--pipe-name NAME] [--script FILE]\n"
                 "                      [--set NAME=VALUE]... [--fault close-mid-message|oversize|undersize|\n"
                 "                       two-in-one|split-in-three|one-byte|stop-answering]\n"
                 "                      [--sweep NAME=LOW,HIGH,SECONDS]... [--refuse NAME]...\n");
    return 2;
}

int main(int argc, char** argv) {
    SimServerOptions options;
    options.pipeName = "\\\\.\\pipe\\Microsoft Flight Simulator\\SimConnect";
    std::string script;
    std::vector<std::pair<std::string, double>> values;
    SimFault fault = SimFault::None;
    std::vector<Sweep> sweeps;
    std::vector<std::string> refused;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        bool hasValue = i + 1 < argc;
        if (arg == "--port" && hasValue) {
            options.port = uint16_t(std::atoi(argv[++i]));
        } else if (arg == "--ipv6") {
            options.listenIPv6 = true;
        } else if (arg == "--no-pipe") {
            options.pipeName.clear();
        } else if (arg == "--pipe-name" && hasValue) {
            options.pipeName = std::string("\\\\.\\pipe\\") + argv[++i];
        } else if (arg == "--script" && hasValue) {
            script = argv[++i];
        } else if (arg == "--set" && hasValue) {
            std::string pair = argv[++i];
            size_t equals = pair.rfind('=');
            if (equals == std::string::npos) return usage();
            values.push_back({pair.substr(0, equals), std::atof(pair.c_str() + equals + 1)});
        } else if (arg == "--sweep" && hasValue) {
            Sweep sweep;
            if (!parseSweep(argv[++i], &sweep)) return usage();
            sweeps.push_back(sweep);
        } else if (arg == "--refuse" && hasValue) {
            refused.push_back(argv[++i]);
        } else if (arg == "--fault" && hasValue) {
            if (!parseFault(argv[++i], &fault)) return usage();
        } else {
            return usage();
        }
    }

    std::string error;
    SimServer* server = startSimServer(options, &error);
    if (!server) {
        std::fprintf(stderr, "voka-simserver: %s\n", error.c_str());
        return 1;
    }
    for (const auto& [name, value] : values) setSimVariable(server, name, value);
    for (const std::string& name : refused) refuseSimVariable(server, name);
    if (!script.empty() && !loadSimScript(server, script, &error)) {
        std::fprintf(stderr, "voka-simserver: %s\n", error.c_str());
        stopSimServer(server);
        return 1;
    }
    setSimFault(server, fault);
    std::printf("IPv4 port %u\n", simServerPortIPv4(server));
    if (options.listenIPv6) std::printf("IPv6 port %u\n", simServerPortIPv6(server));
    if (!simServerPipePath(server).empty()) std::printf("pipe %s\n", simServerPipePath(server).c_str());
    std::fflush(stdout);

    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    size_t shownClients = 0, shownMessages = 0;
    auto started = std::chrono::steady_clock::now();
    while (!interrupted) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        for (const Sweep& sweep : sweeps) setSimVariable(server, sweep.name, sweepValue(sweep, elapsed));
        SimServerState state = simServerState(server);
        for (; shownClients < state.clients.size(); ++shownClients) shownMessages = 0;
        if (state.clients.empty()) continue;
        const SimClientRecord& client = state.clients.back();
        for (; shownMessages < client.received.size(); ++shownMessages) {
            const std::vector<uint8_t>& message = client.received[shownMessages];
            auto word = [&](size_t at) {
                return unsigned(message[at]) | unsigned(message[at + 1]) << 8 | unsigned(message[at + 2]) << 16 |
                       unsigned(message[at + 3]) << 24;
            };
            std::printf("client %zu: type 0x%08X, %zu bytes, send id %u\n", state.clients.size(), word(8),
                        message.size(), word(12));
        }
        std::fflush(stdout);
    }
    stopSimServer(server);
    return 0;
}
