#pragma once
// Small helpers shared by the client tests.
#include "simconnect/client.h"
#include "simconnect/connection.h"
#include "simconnect/messages.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

using Bytes = std::vector<uint8_t>;

struct Collected {
    std::vector<Bytes> messages;
};

void collectMessage(const void* message, uint32_t size, void* context);

// Dispatches every few milliseconds until done() holds, the connection fails
// or the real-time timeout passes; returns the last status.
int32_t dispatchUntil(ClientClient* client, Collected& collected, const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

// Waits (real time) until no transport object is left.
bool waitForNoTransports(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

// A clock whose sleeps return at once and move time on, counting the
// 100 ms waits of the connection's destroy step. Installed for the process.
void useSkippingClock();
int destroyWaits();
