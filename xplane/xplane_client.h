#pragma once
// X-Plane 11 and 12 over their UDP data interface, as one object used from
// one thread (the lighting thread): it finds X-Plane (by its beacon or at the
// address of the setting), detects the loaded aircraft, subscribes to its
// lighting, reports new values, and cancels every subscription when it
// disconnects. Every wait is bounded, ends within 100 ms of a stop request,
// and sleeps through the clock seam (platform/clock.h).
//
//   XPlaneClient client(options);
//   if (!client.connect(&error)) ...;
//   while (running) {
//       events.clear();
//       client.poll(std::chrono::milliseconds(100), &events);
//       for (size_t i = 0; i < events.size(); ++i)  // subscribing may add events
//           if (events[i].kind == XPlaneEventKind::AircraftChanged) client.subscribeLighting(&events);
//           ...
//   }
//   client.disconnect();
#include "xplane/xplane_session.h"

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

struct UdpLink;

struct XPlaneClientOptions {
    XPlaneSetting where;  // the beacon, or the address of "X-Plane.ini"
    std::vector<XPlaneProfile> profiles = builtInXPlaneProfiles();
    XPlaneTimings timings;
    uint16_t beaconPort = XPLANE_BEACON_PORT;
    // Set by another thread to end a wait early; may be nullptr.
    const std::atomic<bool>* stopRequested = nullptr;
};

class XPlaneClient {
public:
    explicit XPlaneClient(XPlaneClientOptions options);
    ~XPlaneClient();
    XPlaneClient(const XPlaneClient&) = delete;
    XPlaneClient& operator=(const XPlaneClient&) = delete;

    // Opens the sockets; with an address, subscribes to the aircraft's
    // detection at once, with the beacon once it is heard. A computer's name
    // is looked up first, each time (a stop request ends the wait). False,
    // with the reason in *error, when a socket cannot be had, the name has
    // no address, or a stop came first ("" then).
    bool connect(std::string* error);
    bool connected() const { return link != nullptr; }

    // Sends what is due and takes replies and beacons for up to `wait`;
    // returns early once something happened, with the events appended.
    void poll(std::chrono::milliseconds wait, std::vector<XPlaneEvent>* events);

    // Subscribes to the lighting of the detected aircraft's profile, until
    // the aircraft changes. False when no profile matches it.
    bool subscribeLighting(std::vector<XPlaneEvent>* events);
    // The same with the profile at `profile` (a fallback for an aircraft
    // that none matches): XPlaneSession::subscribeLighting.
    bool subscribeLighting(int profile, std::vector<XPlaneEvent>* events);
    // Another table of profiles, read against from now on and kept for the
    // next connect. False when it is the same.
    bool setProfiles(std::vector<XPlaneProfile> profiles, std::vector<XPlaneEvent>* events);

    // Cancels every subscription, waits out the pauses between the batches
    // of cancels, and closes the sockets; a cancel that could not be sent is
    // a Problem in *events, when given. A stop request does not cut it short.
    void disconnect(std::vector<XPlaneEvent>* events = nullptr);

    const XPlaneSession& state() const { return session; }
    // The port X-Plane's replies come to (0 when not connected).
    uint16_t localPort() const;

private:
    void sendDue(std::vector<XPlaneEvent>* events);

    XPlaneClientOptions options;
    XPlaneSession session;
    UdpLink* link = nullptr;
    std::string lastSendError;  // reported once until a send works again
    std::vector<XPlaneEvent> heldEvents;  // from connect(), for the first poll
};
