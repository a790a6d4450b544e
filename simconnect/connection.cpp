#include "simconnect/connection.h"

#include "simconnect/client.h"
#include "simconnect/config.h"
#include "simconnect/in_process.h"
#include "simconnect/io_pool.h"
#include "simconnect/live_connections.h"
#include "simconnect/requests.h"

#include "platform/clock.h"
#include "platform/pipe_stream.h"

#include <asio/ip/tcp.hpp>

#include <cstring>
#include <new>

constexpr int PIPE_BUSY_WAIT_MS = 5000;
constexpr int PIPE_BUSY_POLL_MS = 10;

static void destroyConnection(ClientClient* client) {
    clockSleepMs(100);  // lets queued bytes leave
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

static bool connectPipe(ClientClient* client, const ClientConfig& config) {
    ByteStream stream(ioContext());
    if (!openPipeStream(pipeNameFor(config), stream, PIPE_BUSY_WAIT_MS, PIPE_BUSY_POLL_MS)) return false;
    if (!initialiseTransport(client, std::move(stream), TRANSPORT_PIPE, 0, config.maxReceiveSize, config.disableNagle))
        return false;
    client->prepare();
    postFirstRead(client);
    return true;
}

static bool connectTcp(ClientClient* client, const ClientConfig& config, int family) {
    std::error_code error;
    asio::ip::tcp::resolver resolver(ioContext());
    auto results = resolver.resolve(family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), config.address,
                                    config.port, asio::ip::resolver_base::flags(0), error);
    if (error || results.empty()) return false;
    asio::ip::tcp::endpoint first = results.begin()->endpoint();  // the first result only
    asio::generic::stream_protocol::endpoint target(first.data(), first.size(), IPPROTO_TCP);
    ByteStream stream(ioContext());
    stream.socket.open(target.protocol(), error);
    if (error) return false;
    stream.socket.connect(target, error);
    if (error) return false;
    if (!initialiseTransport(client, std::move(stream), TRANSPORT_SOCKET, first.protocol().family(),
                             config.maxReceiveSize, config.disableNagle))
        return false;
    client->prepare();
    postFirstRead(client);
    return true;
}

// One attempt: a new connection object, connected or destroyed again.
static ClientClient* attempt(const ClientConfig& config, int family) {
    ClientClient* client = newConnection();  // before the pool starts: see stopIoPoolWhenIdle
    if (!client) return nullptr;
    bool connected = startIoPool() &&
                     (family == AF_UNIX ? connectPipe(client, config) : connectTcp(client, config, family));
    if (connected) return client;
    destroyConnection(client);
    return nullptr;
}

static ClientClient* connectInOrder(ClientConfig config) {
    switch (config.protocol) {
    case PROTOCOL_PIPE:
        if (ClientClient* client = attempt(config, AF_UNIX)) return client;
        if (!config.address.empty() && config.address != ".") return nullptr;
        config.address = "::1";
        config.port = registryPort(true);
        [[fallthrough]];
    case PROTOCOL_IPV6:
        if (!config.port.empty())
            if (ClientClient* client = attempt(config, AF_INET6)) return client;
        if (config.address != "::1") return nullptr;
        config.address = "127.0.0.1";
        config.port = registryPort(false);
        [[fallthrough]];
    case PROTOCOL_IPV4:
        if (!config.port.empty())
            if (ClientClient* client = attempt(config, AF_INET)) return client;
        if (config.address != "127.0.0.1") return nullptr;
        config.address = ".";
        config.port.clear();
        return attempt(config, AF_UNIX);
    default:
        return nullptr;
    }
}

int32_t openConnection(ClientClient** handleSlot, const char* applicationName, void* window, uint32_t windowMessage,
                       NotifyEvent* event, uint32_t configIndex) {
    if (!handleSlot) return SC_FAIL;
    *handleSlot = nullptr;
    if (configIndex != 0 && configIndex != CONFIG_INDEX_NONE && !configSectionExists(configIndex))
        return SC_INVALID_ARG;
    void* hostWindow = findInProcessHost();
    ClientClient* client = connectInOrder(readClientConfig(configIndex));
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
