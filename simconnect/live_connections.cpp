#include "simconnect/live_connections.h"

#include "simconnect/client.h"

#include <mutex>

static std::mutex listLock;
static ClientClient* listHead = nullptr;
static ClientClient* listTail = nullptr;

void linkConnection(ClientClient* client) {
    std::lock_guard lock(listLock);
    client->previous = listTail;
    client->next = nullptr;
    if (listTail)
        listTail->next = client;
    else
        listHead = client;
    listTail = client;
}

void unlinkConnection(ClientClient* client) {
    std::lock_guard lock(listLock);
    if (client->previous)
        client->previous->next = client->next;
    else if (listHead == client)
        listHead = client->next;
    if (client->next)
        client->next->previous = client->previous;
    else if (listTail == client)
        listTail = client->previous;
    client->previous = client->next = nullptr;
}

bool anyLinkedConnection() {
    std::lock_guard lock(listLock);
    return listHead != nullptr;
}

int32_t withConnection(uint32_t hostId, uint32_t serial, int32_t (*visit)(ClientClient*, void*), void* argument) {
    std::lock_guard lock(listLock);
    for (ClientClient* client = listHead; client; client = client->next)
        if (serial != 0 && client->serial.load() == serial && client->hostId.load() == hostId)
            return visit(client, argument);
    return 0;
}
