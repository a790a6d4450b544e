#pragma once
// Small helpers shared by the client tests.
#include "simconnect/client.h"
#include "simconnect/connection.h"
#include "simconnect/messages.h"
#include "simconnect/status.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

using Bytes = std::vector<uint8_t>;

struct Collected {
    std::vector<Bytes> messages;
};

void collectMessage(const void* message, uint32_t size, void* context);

// What dispatchUntil returns when the time-out passed first; never a status
// the client gives.
constexpr int32_t DISPATCH_TIMED_OUT = statusCode(0x800705B4u);

// Dispatches every few milliseconds until done() holds or the connection
// fails; returns the last status. A real-time timeout passing first fails the
// test and returns DISPATCH_TIMED_OUT.
int32_t dispatchUntil(ClientClient* client, Collected& collected, const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

// Waits (real time) until no transport object is left.
bool waitForNoTransports(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

// A clock whose sleeps return at once and move time on, counting the
// 100 ms waits of the connection's destroy step. Installed for the process.
void useSkippingClock();
int destroyWaits();
