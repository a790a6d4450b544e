#include "testing/xplane_standin/xplane_standin.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/multicast.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

using StandInClock = std::chrono::steady_clock;
using asio::ip::udp;

// The stand-in's own reading of the layout, written from X-Plane's
// documentation apart from the client's xplane/xplane_wire.h, so that a
// mistake in one shows against the other.
namespace {
constexpr size_t requestSize = 413;
constexpr size_t requestFrequencyAt = 5;
constexpr size_t requestIndexAt = 9;
constexpr size_t requestPathAt = 13;
constexpr size_t requestPathField = 400;
constexpr size_t replyPairsAt = 5;
constexpr size_t replyMaxPairs = 183;
constexpr size_t beaconNameField = 500;
constexpr const char* beaconGroup = "239.255.1.1";
// The serving thread looks round at least this often.
constexpr auto lookPeriod = std::chrono::milliseconds(50);

void put32(std::vector<uint8_t>& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(value >> (8 * i)));
}

uint32_t get32(const uint8_t* at) {
    return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

struct Schedule {
    udp::endpoint client;
    StandInSubscription subscription;
    StandInClock::time_point due;
};

struct DelayedReply {
    StandInClock::time_point at;
    udp::endpoint to;
    std::vector<uint8_t> bytes;
};
}  // namespace

std::vector<uint8_t> standInBeacon(const StandInBeaconFields& fields) {
    std::vector<uint8_t> out = {'B', 'E', 'C', 'N', 0, fields.majorVersion, fields.minorVersion};
    put32(out, uint32_t(fields.application));
    put32(out, uint32_t(fields.versionNumber));
    put32(out, fields.role);
    out.push_back(uint8_t(fields.port));
    out.push_back(uint8_t(fields.port >> 8));
    std::string name = fields.computerName.substr(0, beaconNameField - 1);
    out.insert(out.end(), name.begin(), name.end());
    out.resize(out.size() + beaconNameField - name.size(), 0);
    if (fields.minorVersion >= 2) {  // the port of X-Plane's other networking, unused here
        out.push_back(uint8_t(49010 & 0xFF));
        out.push_back(uint8_t(49010 >> 8));
    }
    return out;
}

std::vector<uint8_t> standInReply(const std::vector<std::pair<int32_t, float>>& values, uint8_t fifthByte) {
    std::vector<uint8_t> out = {'R', 'R', 'E', 'F', fifthByte};
    for (const auto& [index, value] : values) {
        put32(out, uint32_t(index));
        uint32_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        put32(out, bits);
    }
    return out;
}

struct XPlaneStandIn {
    XPlaneStandInOptions options;
    asio::io_context io;
    // The serving thread's waits last their time even with the port closed
    // for a restart, when no receive is pending.
    asio::executor_work_guard<asio::io_context::executor_type> keepWaiting = asio::make_work_guard(io);
    udp::socket socket{io};
    udp::socket beaconSocket{io};
    udp::endpoint sender;
    std::vector<uint8_t> buffer = std::vector<uint8_t>(65536);
    uint16_t port = 0;
    std::thread thread;

    std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false;
    XPlaneStandInState state;
    std::vector<Schedule> schedules;
    std::vector<udp::endpoint> clients;
    std::map<std::string, std::vector<float>> datarefs;  // by path without the element
    bool silent = false;
    std::chrono::milliseconds replyDelay{0};
    bool down = false;
    StandInClock::time_point upAt{};
    StandInClock::time_point beaconDue{};
    std::deque<DelayedReply> delayed;
};

// ---- values ----

// "a/b[n]" is element n of a/b; "a/b" its element 0.
static std::string datarefOf(const std::string& path, size_t* element) {
    *element = 0;
    size_t open = path.find('[');
    if (open == std::string::npos || path.back() != ']') return path;
    *element = size_t(std::strtoul(path.c_str() + open + 1, nullptr, 10));
    return path.substr(0, open);
}

static float valueOf(XPlaneStandIn* standIn, const std::string& path) {
    size_t element;
    auto found = standIn->datarefs.find(datarefOf(path, &element));
    if (found == standIn->datarefs.end() || element >= found->second.size()) return 0.0f;
    return found->second[element];
}

void setStandInDataref(XPlaneStandIn* standIn, const std::string& path, float value) {
    std::lock_guard lock(standIn->mutex);
    size_t element;
    std::vector<float>& values = standIn->datarefs[datarefOf(path, &element)];
    // A wild element number is no reason to take the memory.
    if (element > 1 << 16) return;
    if (values.size() <= element) values.resize(element + 1, 0.0f);
    values[element] = value;
}

void setStandInText(XPlaneStandIn* standIn, const std::string& path, const std::string& text, size_t length) {
    std::lock_guard lock(standIn->mutex);
    std::vector<float>& values = standIn->datarefs[path];
    values.assign(std::max(length, text.size()), 0.0f);
    for (size_t i = 0; i < text.size(); ++i) values[i] = float(static_cast<unsigned char>(text[i]));
}

// ---- requests ----

static void rebuildSubscriptions(XPlaneStandIn* standIn) {
    standIn->state.subscriptions.clear();
    for (const Schedule& schedule : standIn->schedules) standIn->state.subscriptions.push_back(schedule.subscription);
}

static void takeRequest(XPlaneStandIn* standIn, const uint8_t* data, size_t size, const udp::endpoint& from) {
    XPlaneStandInState& state = standIn->state;
    const uint8_t* pathStart = data + requestPathAt;
    bool wellFormed = size == requestSize && std::memcmp(data, "RREF\0", 5) == 0 &&
                      std::memchr(pathStart, 0, requestPathField) != nullptr && pathStart[0] != 0;
    int32_t frequency = wellFormed ? int32_t(get32(data + requestFrequencyAt)) : -1;
    if (!wellFormed || frequency < 0) {
        ++state.malformedRequests;
        return;
    }
    StandInRequest request{reinterpret_cast<const char*>(pathStart), frequency, int32_t(get32(data + requestIndexAt)),
                           from.port()};
    state.requests.push_back(request);
    auto same = std::find_if(standIn->schedules.begin(), standIn->schedules.end(), [&](const Schedule& schedule) {
        return schedule.client == from && schedule.subscription.index == request.index;
    });
    if (frequency == 0) {
        if (same == standIn->schedules.end()) {
            ++state.cancelsOfNothing;
        } else {
            standIn->schedules.erase(same);
            ++state.cancels;
        }
    } else {
        StandInSubscription subscription{request.path, frequency, request.index, from.port()};
        if (same != standIn->schedules.end())
            same->subscription = subscription;
        else
            standIn->schedules.push_back({from, subscription, StandInClock::now()});
        if (std::find(standIn->clients.begin(), standIn->clients.end(), from) == standIn->clients.end())
            standIn->clients.push_back(from);
    }
    rebuildSubscriptions(standIn);
}

static void postReceive(XPlaneStandIn* standIn);

// Opens the request socket on 127.0.0.1 and `port`.
static bool openRequestSocket(XPlaneStandIn* standIn, uint16_t port, std::string* error) {
    std::error_code failure;
    standIn->socket.open(udp::v4(), failure);
    if (!failure) standIn->socket.bind({asio::ip::make_address_v4("127.0.0.1"), port}, failure);
    // Room for a few batches of requests while a sanitizer slows this
    // thread: the stand-in is never the one that drops them (the system
    // caps the size it grants).
    if (!failure) standIn->socket.set_option(asio::socket_base::receive_buffer_size(1 << 20), failure);
    if (!failure) return true;
    if (error) *error = "cannot bind 127.0.0.1:" + std::to_string(port) + ": " + failure.message();
    std::error_code ignored;
    standIn->socket.close(ignored);
    return false;
}

static void postReceive(XPlaneStandIn* standIn) {
    standIn->socket.async_receive_from(asio::buffer(standIn->buffer), standIn->sender,
                                       [standIn](const std::error_code& error, size_t size) {
                                           if (error == asio::error::operation_aborted) return;
                                           if (!error) {
                                               std::lock_guard lock(standIn->mutex);
                                               takeRequest(standIn, standIn->buffer.data(), size, standIn->sender);
                                               standIn->changed.notify_all();
                                           }
                                           if (standIn->socket.is_open()) postReceive(standIn);
                                       });
}

// ---- sending, on the serving thread with the mutex held ----

static void sendTo(XPlaneStandIn* standIn, const udp::endpoint& to, const std::vector<uint8_t>& bytes) {
    std::error_code ignored;  // a client that went away is no concern of X-Plane's
    standIn->socket.send_to(asio::buffer(bytes), to, 0, ignored);
}

static void sendBeacon(XPlaneStandIn* standIn, const std::vector<uint8_t>& bytes) {
    std::error_code ignored;
    udp::endpoint group(asio::ip::make_address_v4(beaconGroup), standIn->options.beaconPort);
    standIn->beaconSocket.send_to(asio::buffer(bytes), group, 0, ignored);
    ++standIn->state.beaconsSent;
}

static void sendReply(XPlaneStandIn* standIn, const udp::endpoint& to, const std::vector<std::pair<int32_t, float>>& values,
                      StandInClock::time_point now) {
    std::vector<uint8_t> bytes = standInReply(values, standIn->options.replyFifthByte);
    if (standIn->replyDelay.count() > 0) {
        standIn->delayed.push_back({now + standIn->replyDelay, to, std::move(bytes)});
        return;
    }
    sendTo(standIn, to, bytes);
    ++standIn->state.repliesSent;
    standIn->state.valuesSent += uint32_t(values.size());
}

static std::chrono::microseconds periodOf(int32_t frequency) {
    return std::max(std::chrono::microseconds(1000), std::chrono::microseconds(1000000 / std::max(frequency, 1)));
}

// Sends whatever is due; returns when the next thing is.
static StandInClock::time_point serveDue(XPlaneStandIn* standIn, StandInClock::time_point now) {
    StandInClock::time_point wake = now + lookPeriod;
    if (standIn->down) {
        if (now < standIn->upAt) return std::min(wake, standIn->upAt);
        // Back on the same port, as X-Plane comes back on its own.
        std::string error;
        if (!openRequestSocket(standIn, standIn->port, &error)) {
            standIn->state.reopenFailure = error;
            return now + lookPeriod;
        }
        postReceive(standIn);
        standIn->state.reopenFailure.clear();
        standIn->down = false;
        standIn->beaconDue = now;  // X-Plane announces itself as it starts
    }
    // Each client's due values, in datagrams of at most replyMaxPairs.
    for (const udp::endpoint& client : standIn->clients) {
        std::vector<std::pair<int32_t, float>> values;
        for (Schedule& schedule : standIn->schedules) {
            if (schedule.client != client) continue;
            if (schedule.due <= now) {
                values.push_back({schedule.subscription.index, valueOf(standIn, schedule.subscription.path)});
                if (!standIn->silent) ++standIn->state.valuesSentOf[schedule.subscription.path];
                schedule.due += periodOf(schedule.subscription.frequency);
                if (schedule.due <= now) schedule.due = now + periodOf(schedule.subscription.frequency);
            }
            wake = std::min(wake, schedule.due);
        }
        if (standIn->silent) continue;
        for (size_t at = 0; at < values.size(); at += replyMaxPairs) {
            size_t end = std::min(values.size(), at + replyMaxPairs);
            sendReply(standIn, client, {values.begin() + std::ptrdiff_t(at), values.begin() + std::ptrdiff_t(end)}, now);
        }
    }
    while (!standIn->delayed.empty() && standIn->delayed.front().at <= now) {
        DelayedReply& reply = standIn->delayed.front();
        sendTo(standIn, reply.to, reply.bytes);
        ++standIn->state.repliesSent;
        standIn->state.valuesSent += uint32_t((reply.bytes.size() - replyPairsAt) / 8);
        standIn->delayed.pop_front();
    }
    if (!standIn->delayed.empty()) wake = std::min(wake, standIn->delayed.front().at);
    if (standIn->options.beacon) {
        if (now >= standIn->beaconDue) {
            StandInBeaconFields fields;
            fields.majorVersion = standIn->options.beaconMajorVersion;
            fields.minorVersion = standIn->options.beaconMinorVersion;
            fields.application = standIn->options.application;
            fields.versionNumber = standIn->options.versionNumber;
            fields.role = standIn->options.role;
            fields.port = standIn->port;
            fields.computerName = standIn->options.computerName;
            sendBeacon(standIn, standInBeacon(fields));
            standIn->beaconDue = now + standIn->options.beaconPeriod;
        }
        wake = std::min(wake, standIn->beaconDue);
    }
    return wake;
}

static void serve(XPlaneStandIn* standIn) {
    postReceive(standIn);
    std::unique_lock lock(standIn->mutex);
    while (!standIn->stopping) {
        StandInClock::time_point now = StandInClock::now();
        StandInClock::time_point wake = serveDue(standIn, now);
        standIn->changed.notify_all();
        lock.unlock();
        if (wake > now) standIn->io.run_one_for(wake - now);
        lock.lock();
    }
}

// ---- life ----

XPlaneStandIn* startXPlaneStandIn(const XPlaneStandInOptions& options, std::string* error) {
    auto standIn = std::make_unique<XPlaneStandIn>();
    standIn->options = options;
    if (!openRequestSocket(standIn.get(), options.port, error)) return nullptr;
    std::error_code failure;
    standIn->port = standIn->socket.local_endpoint(failure).port();
    standIn->beaconSocket.open(udp::v4(), failure);
    // From the loopback's address, which the listener takes as X-Plane's.
    if (!failure) standIn->beaconSocket.bind({asio::ip::make_address_v4("127.0.0.1"), 0}, failure);
    // Time-to-live 0: the beacon never leaves this computer.
    if (!failure) standIn->beaconSocket.set_option(asio::ip::multicast::hops(0), failure);
    if (!failure) standIn->beaconSocket.set_option(asio::ip::multicast::enable_loopback(true), failure);
    if (failure) {
        if (error) *error = "cannot open the beacon's socket: " + failure.message();
        return nullptr;
    }
    XPlaneStandIn* raw = standIn.release();
    raw->thread = std::thread(serve, raw);
    return raw;
}

void stopXPlaneStandIn(XPlaneStandIn* standIn) {
    if (!standIn) return;
    {
        std::lock_guard lock(standIn->mutex);
        standIn->stopping = true;
    }
    asio::post(standIn->io, [] {});  // wakes the serving thread
    standIn->thread.join();
    std::error_code ignored;
    standIn->socket.close(ignored);
    standIn->beaconSocket.close(ignored);
    standIn->keepWaiting.reset();
    standIn->io.restart();
    standIn->io.run();
    delete standIn;
}

uint16_t xplaneStandInPort(XPlaneStandIn* standIn) { return standIn->port; }

void setStandInSilent(XPlaneStandIn* standIn, bool silent) {
    std::lock_guard lock(standIn->mutex);
    standIn->silent = silent;
}

void setStandInReplyDelay(XPlaneStandIn* standIn, std::chrono::milliseconds delay) {
    std::lock_guard lock(standIn->mutex);
    standIn->replyDelay = delay;
}

// Runs `send` on the serving thread (the sockets are its) and returns once it has.
static void onServingThread(XPlaneStandIn* standIn, std::function<void()> send) {
    std::promise<void> done;
    asio::post(standIn->io, [&] {
        {
            std::lock_guard lock(standIn->mutex);
            send();
            standIn->changed.notify_all();
        }
        done.set_value();
    });
    done.get_future().wait();
}

void restartXPlaneStandIn(XPlaneStandIn* standIn, std::chrono::milliseconds downtime) {
    onServingThread(standIn, [&] {
        standIn->schedules.clear();
        standIn->clients.clear();
        standIn->delayed.clear();
        // Its port closes with it: requests meet a closed port meanwhile.
        std::error_code ignored;
        standIn->socket.close(ignored);
        standIn->down = true;
        standIn->upAt = StandInClock::now() + downtime;
        ++standIn->state.restarts;
        rebuildSubscriptions(standIn);
    });
}

void sendStandInBeacon(XPlaneStandIn* standIn, const std::vector<uint8_t>& bytes) {
    onServingThread(standIn, [&] { sendBeacon(standIn, bytes); });
}

void sendStandInToClients(XPlaneStandIn* standIn, const std::vector<uint8_t>& bytes) {
    onServingThread(standIn, [&] {
        for (const udp::endpoint& client : standIn->clients) sendTo(standIn, client, bytes);
    });
}

XPlaneStandInState xplaneStandInState(XPlaneStandIn* standIn) {
    std::lock_guard lock(standIn->mutex);
    return standIn->state;
}

bool waitForXPlaneStandIn(XPlaneStandIn* standIn, const std::function<bool(const XPlaneStandInState&)>& check,
                          std::chrono::milliseconds timeout) {
    std::unique_lock lock(standIn->mutex);
    return standIn->changed.wait_for(lock, timeout, [&] { return check(standIn->state); });
}
