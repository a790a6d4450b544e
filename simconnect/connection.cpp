#include "simconnect/connection.h"

#include "simconnect/client.h"
#include "simconnect/config.h"
#include "simconnect/in_process.h"
#include "simconnect/io_pool.h"
#include "simconnect/live_connections.h"
#include "simconnect/requests.h"

#include "platform/clock.h"
#include "platform/pipe_stream.h"
#include "platform/socket_wait.h"
#include "platform/stoppable_call.h"

#include <asio/ip/tcp.hpp>

#include <cstring>
#include <memory>
#include <new>

constexpr int PIPE_BUSY_WAIT_MS = 5000;
constexpr int PIPE_BUSY_POLL_MS = 10;

// waitForQueuedBytes: false when nothing can be queued (an attempt that
// failed because the caller is stopping).
static void destroyConnection(ClientClient* client, bool waitForQueuedBytes = true) {
    if (waitForQueuedBytes) clockSleepMs(100);  // lets queued bytes leave
    unlinkConnection(client);
    // The caller may free its event once this returns, while cancelled I/O
    // still completes: nothing is announced any more.
    setNotification(client, nullptr, 0, nullptr);
    client->disconnect(false, 0);
    releaseReference(client);
    stopIoPoolWhenIdle();
}

static ClientClient* newConnection() {
    auto* client = new (std::nothrow) ClientClient();
    if (client) linkConnection(client);
    return client;
}

static bool stopped(const std::atomic<bool>* stop) { return stop && stop->load(); }

static bool connectPipe(ClientClient* client, const ClientConfig& config, const std::atomic<bool>* stop) {
    ByteStream stream(ioContext());
    if (!openPipeStream(pipeNameFor(config), stream, PIPE_BUSY_WAIT_MS, PIPE_BUSY_POLL_MS, stop)) return false;
    if (!initialiseTransport(client, std::move(stream), TRANSPORT_PIPE, 0, config.maxReceiveSize, config.disableNagle))
        return false;
    client->prepare();
    postFirstRead(client);
    return true;
}

// The first address the name resolves to. A name, unlike a number, may wait
// for the network's time-out: with a stop, the lookup runs on a helper.
static bool lookUp(const ClientConfig& config, int family, asio::ip::tcp::endpoint* first,
                   const std::atomic<bool>* stop) {
    struct Lookup {
        bool found = false;
        asio::ip::tcp::endpoint endpoint;
    };
    auto lookup = std::make_shared<Lookup>();
    std::string address = config.address, port = config.port;
    bool finished = callUnlessStopped(
        [lookup, address, port, family] {
            std::error_code error;
            asio::ip::tcp::resolver resolver(ioContext());
            auto results = resolver.resolve(family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), address,
                                            port, asio::ip::resolver_base::flags(0), error);
            if (error || results.empty()) return;
            lookup->endpoint = results.begin()->endpoint();
            lookup->found = true;
        },
        stop);
    if (!finished || !lookup->found) return false;
    *first = lookup->endpoint;
    return true;
}

// Connects the socket. A host that never answers holds a plain connect for
// the system's time-out (two minutes): with a stop, the connect is started
// without blocking and waited for in slices, looking at the stop between them.
static bool connectSocket(asio::generic::stream_protocol::socket& socket,
                          const asio::generic::stream_protocol::endpoint& target, const std::atomic<bool>* stop) {
    std::error_code error;
    if (!stop) {
        socket.connect(target, error);
        return !error;
    }
    socket.non_blocking(true, error);
    if (error) return false;
    int failure = 0;
    ConnectProgress progress = startConnect(socket.native_handle(), target.data(), int(target.size()), &failure);
    while (progress == ConnectProgress::pending) {
        if (stop->load()) return false;
        progress = waitForConnect(socket.native_handle(), STOP_POLL_MS, &failure);
    }
    if (progress != ConnectProgress::connected) return false;
    socket.non_blocking(false, error);
    return !error;
}

static bool connectTcp(ClientClient* client, const ClientConfig& config, int family, const std::atomic<bool>* stop) {
    asio::ip::tcp::endpoint first;  // the first result only
    if (!lookUp(config, family, &first, stop)) return false;
    asio::generic::stream_protocol::endpoint target(first.data(), first.size(), IPPROTO_TCP);
    std::error_code error;
    ByteStream stream(ioContext());
    stream.socket.open(target.protocol(), error);
    if (error) return false;
    if (!connectSocket(stream.socket, target, stop)) return false;
    if (!initialiseTransport(client, std::move(stream), TRANSPORT_SOCKET, first.protocol().family(),
                             config.maxReceiveSize, config.disableNagle))
        return false;
    client->prepare();
    postFirstRead(client);
    return true;
}

// One attempt: a new connection object, connected or destroyed again.
static ClientClient* attempt(const ClientConfig& config, int family, const std::atomic<bool>* stop) {
    if (stopped(stop)) return nullptr;
    ClientClient* client = newConnection();  // before the pool starts: see stopIoPoolWhenIdle
    if (!client) return nullptr;
    bool connected = startIoPool() && (family == AF_UNIX ? connectPipe(client, config, stop)
                                                         : connectTcp(client, config, family, stop));
    if (connected) return client;
    destroyConnection(client, !stopped(stop));
    return nullptr;
}

static ClientClient* connectInOrder(ClientConfig config, const std::atomic<bool>* stop) {
    switch (config.protocol) {
    case PROTOCOL_PIPE:
        if (ClientClient* client = attempt(config, AF_UNIX, stop)) return client;
        if (!config.address.empty() && config.address != ".") return nullptr;
        config.address = "::1";
        config.port = registryPort(true);
        [[fallthrough]];
    case PROTOCOL_IPV6:
        if (!config.port.empty())
            if (ClientClient* client = attempt(config, AF_INET6, stop)) return client;
        if (config.address != "::1") return nullptr;
        config.address = "127.0.0.1";
        config.port = registryPort(false);
        [[fallthrough]];
    case PROTOCOL_IPV4:
        if (!config.port.empty())
            if (ClientClient* client = attempt(config, AF_INET, stop)) return client;
        if (config.address != "127.0.0.1") return nullptr;
        config.address = ".";
        config.port.clear();
        return attempt(config, AF_UNIX, stop);
    default:
        return nullptr;
    }
}

int32_t openConnection(ClientClient** handleSlot, const char* applicationName, void* window, uint32_t windowMessage,
                       NotifyEvent* event, uint32_t configIndex, const std::atomic<bool>* stop) {
    if (!handleSlot) return SC_FAIL;
    *handleSlot = nullptr;
    if (configIndex != 0 && configIndex != CONFIG_INDEX_NONE && !configSectionExists(configIndex))
        return SC_INVALID_ARG;
    void* hostWindow = findInProcessHost();
    ClientClient* client = connectInOrder(readClientConfig(configIndex), stop);
    if (!client) return SC_FAIL;

    if (hostWindow && client->inProcessState == 0) {
        client->inProcessState = 1;
        client->hostWindow = hostWindow;
    }
    setNotification(client, window, windowMessage, event);
    client->defaultCallback = nullptr;
    int32_t status = sendOpenMessage(client, applicationName);
    if (status != SC_OK) {
        destroyConnection(client);
        return status;
    }
    *handleSlot = client;
    return SC_OK;
}

int32_t closeConnection(ClientClient* handle) {
    if (!handle) return SC_FAIL;
    commitMessage(handle);
    destroyConnection(handle);
    return SC_OK;
}
