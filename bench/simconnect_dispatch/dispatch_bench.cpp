// Messages per second from the stand-in simulator over loopback TCP to the
// dispatch callback (56-byte object data messages), beside a minimal framer
// on a plain blocking socket over the same byte stream: it reads each
// message's size, steps to the next and counts the object data messages, so
// the reference does the least work any receiver must do, not a bare copy.
#include "bench/failure_noting_reporter.h"
#include "bench/smoke_run.h"
#include "simconnect/connection.h"
#include "simconnect/io_pool.h"
#include "simconnect/wire.h"
#include "testing/simserver/simserver.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

constexpr uint32_t MESSAGES_PER_ROUND = 20000;
static const std::vector<double> values = {1.0, 0.5};  // 40 + 2 * 8 = 56 bytes

static SimServer* startServer() {
    SimServerOptions options;
    options.listenIPv4 = true;
    std::string error;
    SimServer* server = startSimServer(options, &error);
    if (!server) {
        std::fprintf(stderr, "stand-in simulator: %s\n", error.c_str());
        std::exit(1);
    }
    return server;
}

static bool clientOpened(const SimServerState& state) { return !state.clients.empty() && state.clients[0].opened; }

static void countMessage(const void* message, uint32_t, void* context) {
    if (getU32(message, 8) == KIND_OBJECT_DATA) ++*static_cast<uint64_t*>(context);
}

static void clientDispatch(benchmark::State& state) {
    SimServer* server = startServer();
    // A private configuration that points the client at the server.
    std::string folder = std::filesystem::temp_directory_path() / ("voka-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/SimConnect.cfg") << "[SimConnect]\nProtocol=IPv4\nAddress=127.0.0.1\nPort="
                                              << simServerPortIPv4(server) << "\n";
    setenv("XDG_CONFIG_DIRS", folder.c_str(), 1);
    setenv("HOME", folder.c_str(), 1);
    setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);

    // No event: like the lighting monitor, the bench polls.
    ClientClient* client = nullptr;
    if (openConnection(&client, "bench", nullptr, 0, nullptr, 0) != 0 || !waitForSimServer(server, clientOpened)) {
        state.SkipWithError("cannot connect to the stand-in simulator");
        stopSimServer(server);
        return;
    }
    uint64_t received = 0;
    for (auto _ : state) {
        std::thread flood(floodSimObjectData, server, 2, values, MESSAGES_PER_ROUND);
        uint64_t target = received + MESSAGES_PER_ROUND;
        while (received < target) {
            uint64_t before = received;
            if (dispatchMessages(client, countMessage, &received) < 0) {
                state.SkipWithError("connection broke");
                break;
            }
            if (received == before) std::this_thread::yield();
        }
        flood.join();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * MESSAGES_PER_ROUND);
    closeConnection(client);
    stopSimServer(server);
    std::filesystem::remove_all(folder);
}

// The least a receiver can do: read each message's size word, step to the
// next message, keep a message split across reads for the next read.
struct Framer {
    std::vector<uint8_t> buffer = std::vector<uint8_t>(64 * 1024);
    size_t start = 0;   // first byte not yet framed
    size_t filled = 0;  // bytes in the buffer
};

// Frames what the buffer holds; false on a size word no stream can carry.
static bool frameMessages(Framer& framer, uint64_t* objectData) {
    while (framer.filled - framer.start >= 4) {
        const uint8_t* message = framer.buffer.data() + framer.start;
        uint32_t size = getU32(message, MESSAGE_SIZE_WORD);
        if (size < MIN_RECEIVED_SIZE) return false;
        if (framer.filled - framer.start < size) {
            if (size > framer.buffer.size()) framer.buffer.resize(size);
            break;
        }
        if (getU32(message, MESSAGE_TYPE_WORD) == KIND_OBJECT_DATA) ++*objectData;
        framer.start += size;
    }
    // The split message's head to the front, for the next read to complete.
    std::memmove(framer.buffer.data(), framer.buffer.data() + framer.start, framer.filled - framer.start);
    framer.filled -= framer.start;
    framer.start = 0;
    return true;
}

static void framerRead(benchmark::State& state) {
    SimServer* server = startServer();
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(simServerPortIPv4(server));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<uint8_t> open(OPEN_SIZE, 0);
    putU32(open.data(), 0, OPEN_SIZE);
    putU32(open.data(), 4, WIRE_VERSION);
    putU32(open.data(), 8, TYPE_OPEN);
    putU32(open.data(), 12, 1);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              send(fd, open.data(), open.size(), 0) == ssize_t(open.size()) && waitForSimServer(server, clientOpened);
    if (!ok) {
        state.SkipWithError("cannot connect to the stand-in simulator");
        close(fd);
        stopSimServer(server);
        return;
    }
    // The open reply goes through the framer with the first round.
    Framer framer;
    uint64_t received = 0;
    for (auto _ : state) {
        std::thread flood(floodSimObjectData, server, 2, values, MESSAGES_PER_ROUND);
        uint64_t target = received + MESSAGES_PER_ROUND;
        while (received < target) {
            ssize_t n = recv(fd, framer.buffer.data() + framer.filled, framer.buffer.size() - framer.filled, 0);
            if (n <= 0) {
                state.SkipWithError("connection broke");
                break;
            }
            framer.filled += size_t(n);
            if (!frameMessages(framer, &received)) {
                state.SkipWithError("a message size no stream can carry");
                break;
            }
        }
        flood.join();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * MESSAGES_PER_ROUND);
    close(fd);
    stopSimServer(server);
}

// Keeps the rates to print them side by side at the end.
class RateReporter : public FailureNotingReporter {
public:
    std::map<std::string, double> rates;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            auto found = run.counters.find("items_per_second");
            if (found != run.counters.end()) rates[run.benchmark_name()] = found->second;
        }
        FailureNotingReporter::ReportRuns(runs);
    }
};

int main(int argc, char** argv) {
    bool smoke = takeSmokeFlag(argc, argv);
    benchmark::Initialize(&argc, argv);
    struct Entry {
        const char* name;
        void (*run)(benchmark::State&);
    };
    for (Entry entry : {Entry{"clientDispatch", clientDispatch}, Entry{"framerRead", framerRead}}) {
        benchmark::internal::Benchmark* b =
            benchmark::RegisterBenchmark(entry.name, entry.run)->Unit(benchmark::kMillisecond)->UseRealTime();
        if (smoke)
            b->Iterations(1);
        else
            b->MinTime(1.0);
    }
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    double client = 0, framer = 0;
    for (const auto& [name, rate] : reporter.rates) {
        if (name.rfind("clientDispatch", 0) == 0) client = rate;
        if (name.rfind("framerRead", 0) == 0) framer = rate;
    }
    // The goal: the client at least half the framer's rate.
    if (client > 0 && framer > 0)
        std::printf("\n56-byte messages per second: client to dispatch callback %.0f, minimal framer %.0f, "
                    "ratio %.2f (goal 0.50 or more)\n",
                    client, framer, client / framer);
    benchmark::Shutdown();
    return reporter.exitStatus();
}
