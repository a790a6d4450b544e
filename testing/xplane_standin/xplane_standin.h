#pragma once
// A stand-in for X-Plane's UDP data interface on the loopback: it takes
// RREF subscriptions and cancels, answers each subscription at its own
// frequency with scripted dataref values, beacons on demand, and misbehaves
// on demand (restarts, silence, slowness). It records every request, so
// that a test can check that no subscription is left behind.
//
// One thread serves the sockets. All functions may be called from any thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

struct XPlaneStandIn;

struct XPlaneStandInOptions {
    uint16_t port = 0;  // on 127.0.0.1; 0: any free port
    // The beacon goes to 239.255.1.1 with a time-to-live of 0 (this computer
    // only); tests that listen for it run in a network namespace of their own.
    bool beacon = false;
    std::chrono::milliseconds beaconPeriod{1000};
    uint16_t beaconPort = 49707;
    uint8_t beaconMajorVersion = 1;
    uint8_t beaconMinorVersion = 2;
    int32_t application = 1;  // 1 X-Plane, 2 PlaneMaker
    uint32_t role = 1;        // 1 master
    int32_t versionNumber = 121000;
    std::string computerName = "VOKA stand-in";
    // The fifth byte of a reply, which differs between X-Plane versions.
    uint8_t replyFifthByte = ',';
};

struct StandInRequest {
    std::string path;
    int32_t frequency;
    int32_t index;
    uint16_t fromPort;
};

struct StandInSubscription {
    std::string path;
    int32_t frequency;
    int32_t index;
    uint16_t clientPort;
};

struct XPlaneStandInState {
    std::vector<StandInRequest> requests;             // every request taken, in order of arrival
    std::vector<StandInSubscription> subscriptions;  // in force now
    uint32_t cancels = 0;            // frequency 0 that ended a subscription
    uint32_t cancelsOfNothing = 0;   // frequency 0 for an index not subscribed
    uint32_t malformedRequests = 0;  // not 413 bytes of "RREF\0" with a NUL-ended path
    uint32_t repliesSent = 0;        // datagrams
    uint32_t valuesSent = 0;         // pairs in them
    std::map<std::string, uint32_t> valuesSentOf;  // by path as subscribed: each value put in a reply
    uint32_t beaconsSent = 0;
    uint32_t restarts = 0;
    std::string reopenFailure;  // why the port could not be had again after a restart ("" when it was)
};

// Starts serving; nullptr (with the reason in *error) on failure.
XPlaneStandIn* startXPlaneStandIn(const XPlaneStandInOptions& options, std::string* error = nullptr);
void stopXPlaneStandIn(XPlaneStandIn* standIn);
uint16_t xplaneStandInPort(XPlaneStandIn* standIn);

// A dataref's value: "a/b" is a plain dataref (element 0 of its array),
// "a/b[n]" one element. A dataref never set reads 0.
void setStandInDataref(XPlaneStandIn* standIn, const std::string& path, float value);
// A byte-array dataref holding `text`, its other elements 0 (acf_ICAO).
void setStandInText(XPlaneStandIn* standIn, const std::string& path, const std::string& text, size_t length = 40);

// Forgets every subscription and stays down for `downtime`, its port closed
// and nothing sent; then takes the same port again and beacons at once, as
// X-Plane does on start. Returns once it is down.
void restartXPlaneStandIn(XPlaneStandIn* standIn, std::chrono::milliseconds downtime);
// Silent: requests are taken and recorded, no reply is sent; beacons go on.
void setStandInSilent(XPlaneStandIn* standIn, bool silent);
// Slow: each reply leaves `delay` after it was due.
void setStandInReplyDelay(XPlaneStandIn* standIn, std::chrono::milliseconds delay);

// Sends raw bytes: to the beacon's group, or to every client that has
// subscribed since the start or the last restart.
void sendStandInBeacon(XPlaneStandIn* standIn, const std::vector<uint8_t>& bytes);
void sendStandInToClients(XPlaneStandIn* standIn, const std::vector<uint8_t>& bytes);

XPlaneStandInState xplaneStandInState(XPlaneStandIn* standIn);
// Waits (real time) until check(state) holds; false on time-out.
bool waitForXPlaneStandIn(XPlaneStandIn* standIn, const std::function<bool(const XPlaneStandInState&)>& check,
                          std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

// Datagrams built by the stand-in's own layout (not the client's), also for
// tests that send by hand.
struct StandInBeaconFields {
    uint8_t majorVersion = 1;
    uint8_t minorVersion = 2;
    int32_t application = 1;
    int32_t versionNumber = 121000;
    uint32_t role = 1;
    uint16_t port = 49000;
    std::string computerName = "VOKA stand-in";
};
std::vector<uint8_t> standInBeacon(const StandInBeaconFields& fields);
std::vector<uint8_t> standInReply(const std::vector<std::pair<int32_t, float>>& values, uint8_t fifthByte = ',');
