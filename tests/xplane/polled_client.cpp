#include "tests/xplane/polled_client.h"

void PolledClient::pollOnce(std::chrono::milliseconds wait) {
    std::vector<XPlaneEvent> events;
    client->poll(wait, &events);
    for (size_t i = 0; i < events.size(); ++i)
        if (events[i].kind == XPlaneEventKind::AircraftChanged && subscribeOnChange) client->subscribeLighting(&events);
    seen.insert(seen.end(), events.begin(), events.end());
}

bool PolledClient::pollUntil(const EventCheck& wanted, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        for (; lookedAt < seen.size(); ++lookedAt)
            if (wanted(seen[lookedAt])) return ++lookedAt, true;
        if (std::chrono::steady_clock::now() >= end) return false;
        pollOnce(std::chrono::milliseconds(50));
    }
}

std::string PolledClient::history() const {
    std::string text;
    for (const XPlaneEvent& event : seen) text += describeEvent(event) + "\n";
    return text;
}

std::string describeEvent(const XPlaneEvent& event) {
    switch (event.kind) {
    case XPlaneEventKind::BeaconHeard: return "beacon " + describeXPlaneAddress(event.address) + " " + event.text;
    case XPlaneEventKind::BeaconIgnored: return "beacon ignored: " + event.text;
    case XPlaneEventKind::Answering: return "answering " + describeXPlaneAddress(event.address);
    case XPlaneEventKind::Gone: return "gone";
    case XPlaneEventKind::AircraftChanged: return "aircraft " + event.icao + " " + std::to_string(event.profile);
    case XPlaneEventKind::Value: return "value " + event.dataref + " " + std::to_string(event.value);
    case XPlaneEventKind::Problem: return "problem: " + event.text;
    }
    return "?";
}

EventCheck eventOfKind(XPlaneEventKind kind) {
    return [kind](const XPlaneEvent& event) { return event.kind == kind; };
}

EventCheck lightingValue(const std::string& dataref, float value) {
    return [=](const XPlaneEvent& event) {
        return event.kind == XPlaneEventKind::Value && event.dataref == dataref && event.value == value;
    };
}

XPlaneTimings quickTimings(std::chrono::milliseconds gone) {
    XPlaneTimings timings;
    timings.goneAfter = gone;
    timings.retryEvery = gone;
    timings.detectionFrequency = 20;
    timings.lightingFrequency = 20;
    return timings;
}
