#pragma once
// The X-Plane client's protocol, without sockets: what to subscribe to and
// where, what the replies and beacons mean, when X-Plane is gone. It takes
// datagrams and the time, and gives the requests to send and the events the
// caller sees. XPlaneClient (xplane_client.h) puts it on sockets; the fuzzers
// feed it bytes directly.
//
// Rules it keeps: every subscription is cancelled (the same request with
// frequency 0) before the set is subscribed again, on a change of aircraft
// and at the end; requests leave in batches of at most batchSize with
// batchPause between them; a value counts only when it carries the index of
// a subscription in force, from the X-Plane it was asked of. An aircraft
// counts once two readings of its code in a row agree (X-Plane sends each
// subscription on its own schedule, so one reading can mix two aircraft),
// and its lighting only while the last reading agrees with it.
#include "platform/clock.h"
#include "xplane/xplane_address.h"
#include "xplane/xplane_profiles.h"
#include "xplane/xplane_setting.h"
#include "xplane/xplane_wire.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <utility>
#include <vector>

struct XPlaneTimings {
    std::chrono::milliseconds goneAfter{5000};   // no reply for this long: X-Plane is gone
    std::chrono::milliseconds retryEvery{5000};  // at most this often, subscribing again to one that does not answer
    std::chrono::milliseconds batchPause{50};    // between two batches of requests
    size_t batchSize = 100;
    int32_t detectionFrequency = 2;  // replies a second: the ICAO code and the detect datarefs
    int32_t lightingFrequency = 10;  // replies a second: the lighting
};

enum class XPlaneEventKind {
    BeaconHeard,      // address: an X-Plane found by its beacon; text: its version and computer
    BeaconIgnored,    // address: the sender (port 0); text: why. Once per sender and reason
    Answering,        // address: X-Plane replies to the subscriptions
    Gone,             // address: no reply for goneAfter
    AircraftChanged,  // icao, profile (-1: no profile matches)
    Value,            // profile, dataref, value: the lighting's value, when it is new
    Problem,          // text: something that could not be done
};

struct XPlaneEvent {
    XPlaneEventKind kind = XPlaneEventKind::Problem;
    XPlaneAddress address;
    std::string icao;
    int profile = -1;
    std::string dataref;
    float value = 0.0f;
    std::string text;
};

struct OutgoingRequest {
    XPlaneAddress to;
    RrefRequest bytes;
};

class XPlaneSession {
public:
    XPlaneSession(XPlaneSetting where, std::vector<XPlaneProfile> profiles, XPlaneTimings timings);

    // With a fixed address, subscribes at once; with the beacon, waits for it.
    void start(SteadyTime now, std::vector<XPlaneEvent>* events);
    // One datagram that came to the beacon port, from senderIpv4.
    void takeBeacon(const uint8_t* data, size_t size, uint32_t senderIpv4, SteadyTime now,
                    std::vector<XPlaneEvent>* events);
    // One datagram that came to the reply port, from senderIpv4.
    void takeReply(const uint8_t* data, size_t size, uint32_t senderIpv4, SteadyTime now,
                   std::vector<XPlaneEvent>* events);
    // Time passing: X-Plane gone, a retry due.
    void tick(SteadyTime now, std::vector<XPlaneEvent>* events);

    // Subscribes to the lighting of the profile at `profile` while the
    // aircraft read now is loaded, now and after every resubscription, until
    // the aircraft changes; another profile's lighting is cancelled first.
    // The caller picks the profile: the one that matched, or a fallback for
    // an aircraft that none matches. False before an aircraft is read, or for
    // a profile not in the table.
    bool subscribeLighting(int profile, std::vector<XPlaneEvent>* events);
    // The same for the profile that matched the aircraft; false when none did.
    bool subscribeLighting(std::vector<XPlaneEvent>* events);
    // Another table of profiles: the aircraft is read again against it, from
    // new subscriptions, and no lighting is subscribed until asked for.
    // False (nothing done) when the table is the same.
    bool setProfiles(std::vector<XPlaneProfile> profiles, SteadyTime now, std::vector<XPlaneEvent>* events);
    // Queues the cancel of every subscription; nothing is subscribed again.
    void cancelAll();

    // The next batch of requests, when one is due.
    bool takeBatch(SteadyTime now, std::vector<OutgoingRequest>* batch);
    bool requestsPending() const { return !queue.empty(); }
    // When the next batch may leave.
    SteadyTime nextBatchDue() const { return batchDueAt; }
    // The earliest time at which tick() or takeBatch() has something to do.
    SteadyTime nextDue() const;

    bool answering() const { return isAnswering; }
    bool addressKnown() const { return hasAddress; }
    const XPlaneAddress& address() const { return current; }
    bool aircraftKnown() const { return hasAircraft; }
    const std::string& icao() const { return aircraftIcao; }
    int profile() const { return aircraftProfile; }
    const std::vector<XPlaneProfile>& profiles() const { return table; }
    // Subscriptions in force (asked for and not cancelled).
    size_t subscriptionCount() const { return active.size(); }

private:
    enum class Role : uint8_t { IcaoCharacter, Detect, Lighting };
    struct Subscription {
        std::string path;
        int32_t index;
        XPlaneAddress to;
        Role role;
        size_t slot;  // the character's position, or the profile
        bool valueSeen = false;
        float lastValue = 0.0f;
    };

    void subscribeAll(SteadyTime now, std::vector<XPlaneEvent>* events);
    void subscribeLightingNow(std::vector<XPlaneEvent>* events);
    void subscribe(const std::string& path, int32_t frequency, Role role, size_t slot,
                   std::vector<XPlaneEvent>* events);
    void queueRequest(const XPlaneAddress& to, const std::string& path, int32_t frequency, int32_t index);
    void detect(SteadyTime now, std::vector<XPlaneEvent>* events);
    void ignoreBeacon(uint32_t senderIpv4, const std::string& reason, std::vector<XPlaneEvent>* events);
    Subscription* subscriptionOf(int32_t index);

    XPlaneSetting where;
    std::vector<XPlaneProfile> table;
    XPlaneTimings timings;

    bool hasAddress = false;
    XPlaneAddress current;
    bool isAnswering = false;
    SteadyTime subscribedAt{};
    SteadyTime lastReplyAt{};

    std::vector<Subscription> active;
    int32_t nextIndex = 1;
    std::deque<OutgoingRequest> queue;
    SteadyTime batchDueAt{};

    // What the subscriptions in force have reported so far. A reading is
    // taken once every character came again since the last one.
    std::vector<float> icaoCharacters;
    std::vector<bool> icaoCharacterFresh;
    std::vector<float> detectValues;  // one a profile

    bool hasAircraft = false;
    std::string aircraftIcao;
    int aircraftProfile = -1;
    // The last reading agreed with the aircraft: its lighting counts.
    bool aircraftConfirmed = false;
    // A reading that differs from the aircraft, waiting for the next one to agree.
    bool hasPendingReading = false;
    std::string pendingIcao;
    int pendingProfile = -1;
    bool lightingWanted = false;
    size_t lightingProfile = 0;  // whose lighting, while wanted

    std::set<std::pair<uint32_t, std::string>> beaconsIgnored;
    std::set<std::string> pathsRefused;  // each reported once, not at every retry
};
