#include "tests/simconnect/client_helpers.h"

#include "platform/clock.h"
#include "tests/simconnect/test_env.h"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

void collectMessage(const void* message, uint32_t size, void* context) {
    auto* bytes = static_cast<const uint8_t*>(message);
    static_cast<Collected*>(context)->messages.emplace_back(bytes, bytes + size);
}

int32_t dispatchUntil(ClientClient* client, Collected& collected, const std::function<bool()>& done,
                      std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int32_t status = 0;
    for (;;) {
        status = dispatchMessages(client, collectMessage, &collected);
        if (status < 0 || done()) return status;
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "dispatchUntil: nothing ended the wait within " << timeout.count() << " ms";
            return DISPATCH_TIMED_OUT;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

bool waitForNoTransports(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (liveTransportCount.load() != 0) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

static std::atomic<long long> skippedNs{0};
static std::atomic<int> hundredMsWaits{0};

static SteadyTime skippingNow() { return std::chrono::steady_clock::now() + std::chrono::nanoseconds(skippedNs.load()); }

static void skippingSleepUntil(SteadyTime deadline) {
    auto left = deadline - skippingNow();
    if (left > std::chrono::milliseconds(90) && left <= std::chrono::milliseconds(100)) hundredMsWaits.fetch_add(1);
    if (left > std::chrono::nanoseconds(0)) skippedNs.fetch_add(std::chrono::nanoseconds(left).count());
    std::this_thread::yield();
}

static const Clock skippingClock = {skippingNow, skippingSleepUntil};

void useSkippingClock() {
    hundredMsWaits.store(0);
    setClock(&skippingClock);
}

int destroyWaits() { return hundredMsWaits.load(); }

uint16_t closedPort(bool ipv6) {
    // Take a free loopback port and let it go: nothing listens there afterwards.
    asio::io_context io;
    asio::ip::address loopback = ipv6 ? asio::ip::address(asio::ip::address_v6::loopback())
                                      : asio::ip::address(asio::ip::address_v4::loopback());
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(loopback, 0));
    return acceptor.local_endpoint().port();
}
