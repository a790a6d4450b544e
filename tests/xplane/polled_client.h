#pragma once
// An X-Plane client under test with every event it reported, polled until
// the event a test waits for. A change of aircraft subscribes its lighting,
// as the lighting source does.
#include "xplane/xplane_client.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using EventCheck = std::function<bool(const XPlaneEvent&)>;

struct PolledClient {
    std::unique_ptr<XPlaneClient> client;
    std::vector<XPlaneEvent> seen;
    size_t lookedAt = 0;  // seen before this was looked at by pollUntil
    bool subscribeOnChange = true;

    // One poll; every event goes to `seen`.
    void pollOnce(std::chrono::milliseconds wait);
    // Polls until an event not looked at before satisfies `wanted` (real
    // time, at most `limit`); the events before it count as looked at.
    bool pollUntil(const EventCheck& wanted, std::chrono::milliseconds limit = std::chrono::seconds(10));
    // The events seen, a line each, for a failure's message.
    std::string history() const;
};

std::string describeEvent(const XPlaneEvent& event);
EventCheck eventOfKind(XPlaneEventKind kind);
EventCheck lightingValue(const std::string& dataref, float value);

// Timings for suites that wait for X-Plane to be gone: gone and asked again
// after `gone`, every dataref twenty times a second so that silence and
// slowness stay far apart.
XPlaneTimings quickTimings(std::chrono::milliseconds gone);
