#include "testing/simserver/receive_feed.h"

#include "simconnect/client.h"
#include "simconnect/io_pool.h"

#include <asio/ip/tcp.hpp>

#include <algorithm>
#include <cstring>

ClientClient* newFedConnection(uint32_t maxMessageSize) {
    auto* client = new ClientClient();
    initialiseTransport(client, ByteStream(ioContext()), TRANSPORT_SOCKET, asio::ip::tcp::v4().family(),
                        maxMessageSize, false);
    return client;
}

void freeFedConnection(ClientClient* client) {
    client->disconnect(false, 0);
    releaseReference(client);
}

uint32_t feedRoom(ClientClient* client) {
    return client->receiveCapacity - uint32_t(client->receiveEnd - client->receiveStart);
}

uint32_t feedBytes(ClientClient* client, const uint8_t* data, uint32_t size) {
    size = std::min(size, feedRoom(client));
    if (size == 0) return 0;
    std::memcpy(client->receiveEnd, data, size);
    addReference(client);  // what posting the read would have taken
    completionRoutine(0, size, &client->readBlock);
    return size;
}

void feedCompletion(ClientClient* client, uint32_t status) {
    addReference(client);
    completionRoutine(status, 0, &client->readBlock);
}
