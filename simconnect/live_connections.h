#pragma once
// The process-wide list of live connections. The opening thread links and
// unlinks; the in-process receivers look connections up from the host's
// threads, so the list has a lock of its own.
#include <cstdint>

class ClientClient;

void linkConnection(ClientClient* client);
void unlinkConnection(ClientClient* client);
bool anyLinkedConnection();

// Runs visit(client) under the list lock for the linked connection with this
// serial and host id; returns visit's result, or 0 when there is none.
int32_t withConnection(uint32_t hostId, uint32_t serial, int32_t (*visit)(ClientClient*, void*), void* argument);
