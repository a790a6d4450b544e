// Messages per second from the stand-in simulator over loopback TCP to the
// dispatch callback (56-byte object data messages), beside a plain blocking
// socket reading the same bytes from the same kind of server.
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

static void plainSocketRead(benchmark::State& state) {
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
    std::vector<uint8_t> buffer(64 * 1024);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              send(fd, open.data(), open.size(), 0) == ssize_t(open.size()) && waitForSimServer(server, clientOpened);
    // The open reply.
    for (size_t got = 0; ok && got < OPEN_REPLY_SIZE;) {
        ssize_t n = recv(fd, buffer.data(), OPEN_REPLY_SIZE - got, 0);
        ok = n > 0;
        got += size_t(std::max<ssize_t>(n, 0));
    }
    if (!ok) {
        state.SkipWithError("cannot connect to the stand-in simulator");
        close(fd);
        stopSimServer(server);
        return;
    }
    const size_t roundBytes = size_t(MESSAGES_PER_ROUND) * 56;
    for (auto _ : state) {
        std::thread flood(floodSimObjectData, server, 2, values, MESSAGES_PER_ROUND);
        for (size_t got = 0; got < roundBytes;) {
            ssize_t n = recv(fd, buffer.data(), std::min(buffer.size(), roundBytes - got), 0);
            if (n <= 0) {
                state.SkipWithError("connection broke");
                break;
            }
            got += size_t(n);
        }
        flood.join();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * MESSAGES_PER_ROUND);
    close(fd);
    stopSimServer(server);
}

// Keeps the rates to print them side by side at the end.
class RateReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> rates;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            auto found = run.counters.find("items_per_second");
            if (found != run.counters.end()) rates[run.benchmark_name()] = found->second;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

int main(int argc, char** argv) {
    bool smoke = takeSmokeFlag(argc, argv);
    benchmark::Initialize(&argc, argv);
    struct Entry {
        const char* name;
        void (*run)(benchmark::State&);
    };
    for (Entry entry : {Entry{"clientDispatch", clientDispatch}, Entry{"plainSocketRead", plainSocketRead}}) {
        benchmark::internal::Benchmark* b =
            benchmark::RegisterBenchmark(entry.name, entry.run)->Unit(benchmark::kMillisecond)->UseRealTime();
        if (smoke)
            b->Iterations(1);
        else
            b->MinTime(1.0);
    }
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    double client = 0, plain = 0;
    for (const auto& [name, rate] : reporter.rates) {
        if (name.rfind("clientDispatch", 0) == 0) client = rate;
        if (name.rfind("plainSocketRead", 0) == 0) plain = rate;
    }
    if (client > 0 && plain > 0)
        std::printf("\n56-byte messages per second: client to dispatch callback %.0f, plain socket read %.0f, "
                    "ratio %.2f\n",
                    client, plain, client / plain);
    benchmark::Shutdown();
    return 0;
}
