#include "xplane/xplane_client.h"

#include "xplane/name_lookup.h"
#include "xplane/udp_link.h"

#include <algorithm>

XPlaneClient::XPlaneClient(XPlaneClientOptions options)
    : options(options), session(options.where, options.profiles, options.timings) {}

XPlaneClient::~XPlaneClient() { disconnect(); }

bool XPlaneClient::connect(std::string* error) {
    if (link) return true;
    XPlaneSetting where = options.where;
    // Looked up at each connect: the computer may have another address by now.
    if (!where.useBeacon && !where.hostName.empty() &&
        !lookUpIPv4(where.hostName, options.stopRequested, &where.address.ipv4, error))
        return false;
    link = openUdpLink(where.useBeacon, options.beaconPort, error);
    if (!link) return false;
    session = XPlaneSession(where, options.profiles, options.timings);
    lastSendError.clear();
    // What the first requests meet comes out of the first poll.
    heldEvents.clear();
    session.start(clockNow(), &heldEvents);
    sendDue(&heldEvents);
    return true;
}

uint16_t XPlaneClient::localPort() const { return link ? udpLinkLocalPort(link) : 0; }

void XPlaneClient::sendDue(std::vector<XPlaneEvent>* events) {
    std::vector<OutgoingRequest> batch;
    while (session.takeBatch(clockNow(), &batch)) {
        for (const OutgoingRequest& request : batch) {
            std::string error;
            if (sendDatagram(link, request.to, request.bytes.data(), request.bytes.size(), &error)) {
                lastSendError.clear();
            } else if (error != lastSendError) {
                lastSendError = error;
                XPlaneEvent problem;
                problem.kind = XPlaneEventKind::Problem;
                problem.text = error;
                events->push_back(problem);
            }
        }
    }
}

void XPlaneClient::poll(std::chrono::milliseconds wait, std::vector<XPlaneEvent>* events) {
    if (!link) return;
    size_t eventsBefore = events->size();
    events->insert(events->end(), heldEvents.begin(), heldEvents.end());
    heldEvents.clear();
    SteadyTime deadline = clockNow() + wait;
    std::vector<ReceivedDatagram> datagrams;
    for (;;) {
        session.tick(clockNow(), events);
        sendDue(events);
        if (events->size() > eventsBefore) return;
        receiveDatagrams(link, std::min(deadline, session.nextDue()), options.stopRequested, &datagrams);
        for (const ReceivedDatagram& datagram : datagrams) {
            const uint8_t* bytes = datagram.bytes.data();
            if (datagram.onBeaconPort)
                session.takeBeacon(bytes, datagram.bytes.size(), datagram.senderIpv4, clockNow(), events);
            else
                session.takeReply(bytes, datagram.bytes.size(), datagram.senderIpv4, clockNow(), events);
        }
        // What the replies set off (the subscriptions of a new aircraft) leaves now.
        sendDue(events);
        if (events->size() > eventsBefore) return;
        if (clockNow() >= deadline || (options.stopRequested && options.stopRequested->load())) return;
    }
}

bool XPlaneClient::subscribeLighting(std::vector<XPlaneEvent>* events) {
    bool subscribed = session.subscribeLighting(events);
    if (link) sendDue(events);
    return subscribed;
}

bool XPlaneClient::subscribeLighting(int profile, std::vector<XPlaneEvent>* events) {
    bool subscribed = session.subscribeLighting(profile, events);
    if (link) sendDue(events);
    return subscribed;
}

bool XPlaneClient::setProfiles(std::vector<XPlaneProfile> profiles, std::vector<XPlaneEvent>* events) {
    options.profiles = profiles;
    bool changed = session.setProfiles(std::move(profiles), clockNow(), events);
    if (link) sendDue(events);
    return changed;
}

void XPlaneClient::disconnect(std::vector<XPlaneEvent>* events) {
    if (!link) return;
    session.cancelAll();
    std::vector<XPlaneEvent> unheard;
    if (!events) events = &unheard;
    lastSendError.clear();  // the last word on the cancels is said even when heard before
    while (session.requestsPending()) {
        sendDue(events);
        if (session.requestsPending())
            clockSleepUntil(std::min(session.nextBatchDue(), clockNow() + options.timings.batchPause));
    }
    closeUdpLink(link);
    link = nullptr;
}
