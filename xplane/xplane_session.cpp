#include "xplane/xplane_session.h"

#include "xplane/aircraft_detection.h"

#include <algorithm>
#include <cmath>
#include <cstring>

// A sender that keeps sending bad beacons is reported once per reason; a
// crowd of them only up to here.
constexpr size_t MAX_BEACON_REASONS_KEPT = 64;

XPlaneSession::XPlaneSession(XPlaneSetting where, std::vector<XPlaneProfile> profiles, XPlaneTimings timings)
    : where(where), table(std::move(profiles)), timings(timings) {
    if (this->timings.batchSize == 0) this->timings.batchSize = 1;
    cancelAll();  // sizes the detection state; nothing is subscribed yet
}

void XPlaneSession::start(SteadyTime now, std::vector<XPlaneEvent>* events) {
    if (where.useBeacon || hasAddress) return;
    hasAddress = true;
    current = where.address;
    subscribeAll(now, events);
}

void XPlaneSession::queueRequest(const XPlaneAddress& to, const std::string& path, int32_t frequency, int32_t index) {
    OutgoingRequest request;
    request.to = to;
    // The path was encoded once already when it was subscribed.
    if (encodeRrefRequest(path, frequency, index, &request.bytes, nullptr)) queue.push_back(request);
}

void XPlaneSession::subscribe(const std::string& path, int32_t frequency, Role role, size_t slot,
                              std::vector<XPlaneEvent>* events) {
    RrefRequest check;
    std::string error;
    if (!encodeRrefRequest(path, frequency, 1, &check, &error)) {
        if (!pathsRefused.insert(path).second) return;
        XPlaneEvent problem;
        problem.kind = XPlaneEventKind::Problem;
        problem.dataref = path;
        problem.text = "cannot subscribe to \"" + path.substr(0, 80) + "\": " + error;
        events->push_back(problem);
        return;
    }
    int32_t index = nextIndex;
    nextIndex = nextIndex == INT32_MAX ? 1 : nextIndex + 1;
    active.push_back({path, index, current, role, slot});
    queueRequest(current, path, frequency, index);
}

void XPlaneSession::cancelAll() {
    for (const Subscription& subscription : active)
        queueRequest(subscription.to, subscription.path, RREF_CANCEL_FREQUENCY, subscription.index);
    active.clear();
    icaoCharacters.assign(XPLANE_ICAO_CHARACTERS, 0.0f);
    icaoCharacterFresh.assign(XPLANE_ICAO_CHARACTERS, false);
    detectValues.assign(table.size(), 0.0f);
    hasPendingReading = false;
}

void XPlaneSession::subscribeAll(SteadyTime now, std::vector<XPlaneEvent>* events) {
    cancelAll();
    subscribedAt = now;
    // X-Plane may have another aircraft loaded by now: read it again first.
    aircraftConfirmed = false;
    for (size_t n = 0; n < XPLANE_ICAO_CHARACTERS; ++n)
        subscribe(icaoCharacterDataref(n), timings.detectionFrequency, Role::IcaoCharacter, n, events);
    // One subscription per dataref, however many profiles share it.
    std::set<std::string> detectDatarefs;
    for (size_t k = 0; k < table.size(); ++k) {
        const std::string& path = table[k].detectDataref;
        if (path.empty() || !detectDatarefs.insert(path).second) continue;
        subscribe(path, timings.detectionFrequency, Role::Detect, k, events);
    }
    if (lightingWanted && hasAircraft) subscribeLightingNow(events);
}

void XPlaneSession::subscribeLightingNow(std::vector<XPlaneEvent>* events) {
    subscribe(table[lightingProfile].lightingDataref, timings.lightingFrequency, Role::Lighting, lightingProfile,
              events);
}

bool XPlaneSession::subscribeLighting(int profile, std::vector<XPlaneEvent>* events) {
    if (!hasAircraft || profile < 0 || size_t(profile) >= table.size()) return false;
    if (lightingWanted && lightingProfile == size_t(profile)) return true;
    // Another profile's lighting goes first: one lighting at a time.
    for (auto at = active.begin(); at != active.end();) {
        if (at->role != Role::Lighting) {
            ++at;
            continue;
        }
        queueRequest(at->to, at->path, RREF_CANCEL_FREQUENCY, at->index);
        at = active.erase(at);
    }
    lightingWanted = true;
    lightingProfile = size_t(profile);
    if (hasAddress) subscribeLightingNow(events);
    return true;
}

bool XPlaneSession::subscribeLighting(std::vector<XPlaneEvent>* events) {
    return aircraftProfile >= 0 && subscribeLighting(aircraftProfile, events);
}

bool XPlaneSession::setProfiles(std::vector<XPlaneProfile> profiles, SteadyTime now, std::vector<XPlaneEvent>* events) {
    if (profiles == table) return false;
    table = std::move(profiles);
    // A profile's place may now hold another: nothing read so far counts.
    hasAircraft = false;
    aircraftIcao.clear();
    aircraftProfile = -1;
    aircraftConfirmed = false;
    lightingWanted = false;
    if (hasAddress)
        subscribeAll(now, events);
    else
        cancelAll();  // sizes the detection state to the new table
    return true;
}

void XPlaneSession::ignoreBeacon(uint32_t senderIpv4, const std::string& reason, std::vector<XPlaneEvent>* events) {
    if (beaconsIgnored.size() >= MAX_BEACON_REASONS_KEPT) return;
    if (!beaconsIgnored.insert({senderIpv4, reason}).second) return;
    XPlaneEvent event;
    event.kind = XPlaneEventKind::BeaconIgnored;
    event.address = {senderIpv4, 0};
    event.text = reason;
    events->push_back(event);
}

void XPlaneSession::takeBeacon(const uint8_t* data, size_t size, uint32_t senderIpv4, SteadyTime now,
                               std::vector<XPlaneEvent>* events) {
    // The setting names the X-Plane to follow; beacons do not move it.
    if (!where.useBeacon) return;
    XPlaneBeacon beacon;
    switch (decodeBeacon(data, size, &beacon)) {
    case BeaconVerdict::NotABeacon: return ignoreBeacon(senderIpv4, "not a beacon", events);
    case BeaconVerdict::TooShort: return ignoreBeacon(senderIpv4, "a beacon cut short", events);
    case BeaconVerdict::UnsupportedVersion:
        return ignoreBeacon(senderIpv4,
                            "beacon version " + std::to_string(beacon.majorVersion) + "." +
                                std::to_string(beacon.minorVersion) + " (only version 1 is understood)",
                            events);
    case BeaconVerdict::Accepted: break;
    }
    if (beacon.application != BEACON_APPLICATION_XPLANE)
        return ignoreBeacon(senderIpv4, "application " + std::to_string(beacon.application) + ", not X-Plane", events);
    if (beacon.role != BEACON_ROLE_MASTER)
        return ignoreBeacon(senderIpv4,
                            "role " + std::to_string(beacon.role) + ": not the master, whose cockpit the tiller follows",
                            events);
    if (beacon.port == 0) return ignoreBeacon(senderIpv4, "port 0", events);

    // An X-Plane that answers is kept; another one (or the same one back
    // from a restart) is taken up only when the one before went quiet.
    if (isAnswering) return;
    if (hasAddress && now - subscribedAt < timings.retryEvery) return;
    XPlaneAddress heard{senderIpv4, beacon.port};
    if (!hasAddress || heard != current) {
        XPlaneEvent event;
        event.kind = XPlaneEventKind::BeaconHeard;
        event.address = heard;
        event.text = "X-Plane " + std::to_string(beacon.versionNumber) + " on \"" + beacon.computerName + "\"";
        events->push_back(event);
    }
    // The cancels go to where the subscriptions were made.
    cancelAll();
    hasAddress = true;
    current = heard;
    subscribeAll(now, events);
}

XPlaneSession::Subscription* XPlaneSession::subscriptionOf(int32_t index) {
    for (Subscription& subscription : active)
        if (subscription.index == index) return &subscription;
    return nullptr;
}

void XPlaneSession::takeReply(const uint8_t* data, size_t size, uint32_t senderIpv4, SteadyTime now,
                              std::vector<XPlaneEvent>* events) {
    if (!hasAddress || senderIpv4 != current.ipv4) return;
    std::vector<RrefValue> values;
    if (!decodeRrefReply(data, size, &values)) return;
    lastReplyAt = now;
    if (!isAnswering) {
        isAnswering = true;
        XPlaneEvent event;
        event.kind = XPlaneEventKind::Answering;
        event.address = current;
        events->push_back(event);
    }
    // The aircraft first: a lighting value that came beside a code other
    // than the aircraft's may have been read from another aircraft, and is
    // held (or its subscription cancelled) before it is looked at.
    bool detectionInput = false;
    for (const RrefValue& pair : values) {
        Subscription* subscription = subscriptionOf(pair.index);
        // A cancelled subscription's late values, and values no dataref holds.
        if (!subscription || !std::isfinite(pair.value)) continue;
        if (subscription->role == Role::IcaoCharacter) {
            icaoCharacters[subscription->slot] = pair.value;
            icaoCharacterFresh[subscription->slot] = true;
            detectionInput = true;
        } else if (subscription->role == Role::Detect) {
            for (size_t k = 0; k < table.size(); ++k)
                if (table[k].detectDataref == subscription->path) detectValues[k] = pair.value;
            detectionInput = true;
        }
    }
    // Once per datagram: its characters and detect values belong together.
    if (detectionInput) detect(now, events);
    for (const RrefValue& pair : values) {
        Subscription* subscription = subscriptionOf(pair.index);
        if (!subscription || subscription->role != Role::Lighting || !std::isfinite(pair.value)) continue;
        if (!aircraftConfirmed) continue;
        if (subscription->valueSeen && std::memcmp(&subscription->lastValue, &pair.value, sizeof pair.value) == 0)
            continue;
        subscription->valueSeen = true;
        subscription->lastValue = pair.value;
        XPlaneEvent event;
        event.kind = XPlaneEventKind::Value;
        event.profile = int(subscription->slot);
        event.dataref = subscription->path;
        event.value = pair.value;
        events->push_back(event);
    }
}

void XPlaneSession::detect(SteadyTime now, std::vector<XPlaneEvent>* events) {
    if (std::find(icaoCharacterFresh.begin(), icaoCharacterFresh.end(), false) != icaoCharacterFresh.end()) return;
    icaoCharacterFresh.assign(XPLANE_ICAO_CHARACTERS, false);
    std::string icao = icaoFromCharacters(icaoCharacters);
    int profile = matchXPlaneProfile(table, icao, detectValues);
    if (hasAircraft && icao == aircraftIcao && profile == aircraftProfile) {
        aircraftConfirmed = true;
        hasPendingReading = false;
        return;
    }
    // A different reading holds the lighting until the next one says
    // whether the aircraft changed or the reading was a mix.
    aircraftConfirmed = false;
    if (!hasPendingReading || icao != pendingIcao || profile != pendingProfile) {
        hasPendingReading = true;
        pendingIcao = icao;
        pendingProfile = profile;
        return;
    }
    bool changed = hasAircraft;
    hasAircraft = true;
    aircraftIcao = icao;
    aircraftProfile = profile;
    lightingWanted = false;
    XPlaneEvent event;
    event.kind = XPlaneEventKind::AircraftChanged;
    event.icao = icao;
    event.profile = profile;
    events->push_back(event);
    // The aircraft before may have left datarefs behind that now mean
    // something else: every subscription starts again.
    if (changed) subscribeAll(now, events);
    hasPendingReading = false;
    aircraftConfirmed = true;  // read twice just now
}

void XPlaneSession::tick(SteadyTime now, std::vector<XPlaneEvent>* events) {
    if (!hasAddress) return;
    if (isAnswering && now - lastReplyAt >= timings.goneAfter) {
        isAnswering = false;
        XPlaneEvent event;
        event.kind = XPlaneEventKind::Gone;
        event.address = current;
        events->push_back(event);
    }
    // With the beacon, the next beacon brings the retry; a fixed address is
    // asked again.
    if (!isAnswering && !where.useBeacon && now - subscribedAt >= timings.retryEvery) subscribeAll(now, events);
}

bool XPlaneSession::takeBatch(SteadyTime now, std::vector<OutgoingRequest>* batch) {
    batch->clear();
    if (queue.empty()) return false;
    // A due time further off than one pause comes from a clock that went
    // back (a test's clock put back): it holds nothing.
    if (now < batchDueAt && batchDueAt - now <= timings.batchPause) return false;
    size_t count = std::min(queue.size(), timings.batchSize);
    batch->assign(queue.begin(), queue.begin() + std::ptrdiff_t(count));
    queue.erase(queue.begin(), queue.begin() + std::ptrdiff_t(count));
    batchDueAt = now + timings.batchPause;
    return true;
}

SteadyTime XPlaneSession::nextDue() const {
    SteadyTime due = SteadyTime::max();
    if (!queue.empty()) due = std::min(due, batchDueAt);
    if (!hasAddress) return due;
    if (isAnswering)
        due = std::min(due, lastReplyAt + timings.goneAfter);
    else if (!where.useBeacon)
        due = std::min(due, subscribedAt + timings.retryEvery);
    return due;
}
