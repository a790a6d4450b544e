#include "testing/simserver/simserver.h"

#include "platform/ascii_case.h"
#include "testing/simserver/server_io.h"
#include "testing/simserver/sim_wire.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

using ServerClock = std::chrono::steady_clock;

namespace {

struct ClientConnection {
    IoHandle fd = noIoHandle;
    size_t record = 0;  // index into state.clients
    std::vector<uint8_t> inbox;
    std::vector<uint8_t> heldMessage;  // TwoMessagesInOneWrite keeps one back
    size_t bytesSent = 0;              // for CloseAfterBytes
};

struct RequestSchedule {
    size_t connection;
    SimRequest request;
    ServerClock::time_point due;
    bool sentOnce = false;
    std::vector<double> lastSent;
};

struct ScriptEvent {
    ServerClock::time_point at;
    std::string name;
    bool unset;
    double value;
};

}  // namespace

struct SimServer {
    SimServerOptions options;
    IoHandle listenV4 = noIoHandle, listenV6 = noIoHandle, wake = noIoHandle;
    PipeListener* pipe = nullptr;
    uint16_t portV4 = 0, portV6 = 0;
    std::thread thread;

    std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false;
    SimServerState state;
    std::deque<ClientConnection> connections;  // stays in place while others are added
    std::vector<RequestSchedule> schedules;
    std::map<std::string, double> variables;  // by lower-case name
    std::set<std::string> refused;            // by lower-case name
    std::vector<ScriptEvent> script;
    SimFault fault = SimFault::None;
    uint32_t faultValue = 0;
    uint64_t passes = 0;  // finished rounds of the serving loop
};

static void wakeServer(SimServer* server) { signalWake(server->wake); }

// ---- messages ----

static std::vector<uint8_t> messageOf(uint32_t size, uint32_t kind) {
    std::vector<uint8_t> message(size, 0);
    simwire::put32(message.data(), simwire::sizeAt, size);
    simwire::put32(message.data(), simwire::versionAt, simwire::protocolVersion);
    simwire::put32(message.data(), simwire::typeAt, kind);
    return message;
}

std::vector<uint8_t> simObjectDataMessage(uint32_t requestId, uint32_t definitionId, const std::vector<double>& values) {
    using namespace simwire;
    std::vector<uint8_t> message = messageOf(objectDataValuesAt + 8 * uint32_t(values.size()), kindObjectData);
    put32(message.data(), objectDataRequestIdAt, requestId);
    put32(message.data(), objectDataObjectIdAt, 0);  // the user's aircraft
    put32(message.data(), objectDataDefinitionAt, definitionId);
    put32(message.data(), objectDataEntryCountAt, 1);  // entry 0 of 1
    put32(message.data(), objectDataValueCountAt, uint32_t(values.size()));
    for (size_t i = 0; i < values.size(); ++i) putDouble(message.data(), objectDataValuesAt + 8 * uint32_t(i), values[i]);
    return message;
}

std::vector<uint8_t> simExceptionMessage(uint32_t code, uint32_t sendId, uint32_t index) {
    using namespace simwire;
    std::vector<uint8_t> message = messageOf(exceptionSize, kindException);
    put32(message.data(), exceptionCodeAt, code);
    put32(message.data(), exceptionSendIdAt, sendId);
    put32(message.data(), exceptionIndexAt, index);
    return message;
}

std::vector<uint8_t> simOpenReplyMessage(uint32_t hostId) {
    using namespace simwire;
    std::vector<uint8_t> message = messageOf(openReplySize, kindOpenReply);
    static const char name[] = "VOKA stand-in simulator";
    std::memcpy(message.data() + openReplyNameAt, name, sizeof name);
    const uint32_t versions[] = {11, 0, 62651, 3, 5};  // version numbers of the stand-in
    for (uint32_t i = 0; i < 5; ++i) put32(message.data(), openReplyVersionsAt + 4 * i, versions[i]);
    put32(message.data(), openReplyHostIdAt, hostId);
    return message;
}

// ---- writing, with the faults ----

// A client that went away is noticed by the read side.
static void writeAll(IoHandle fd, const uint8_t* data, size_t size) { sendAll(fd, data, size); }

static void closeConnection(SimServer* server, ClientConnection& connection) {
    if (connection.fd == noIoHandle) return;
    closeHandle(connection.fd);
    connection.fd = noIoHandle;
    server->state.clients[connection.record].closed = true;
}

// Called with the mutex held; sleeps (SplitInThree, OneByteAtATime) release it.
static void sendToClient(SimServer* server, std::unique_lock<std::mutex>& lock, ClientConnection& connection,
                         std::vector<uint8_t> message) {
    if (connection.fd == noIoHandle || server->fault == SimFault::StopAnswering) return;
    IoHandle fd = connection.fd;
    switch (server->fault) {
    case SimFault::CloseMidMessage:
        server->fault = SimFault::None;
        writeAll(fd, message.data(), message.size() / 2);
        closeConnection(server, connection);
        return;
    case SimFault::OversizeSizeWord:
        server->fault = SimFault::None;
        simwire::put32(message.data(), simwire::sizeAt, server->faultValue ? server->faultValue : 0x7FFFFFFFu);
        break;
    case SimFault::UndersizeSizeWord:
        server->fault = SimFault::None;
        simwire::put32(message.data(), simwire::sizeAt, server->faultValue < 4 ? server->faultValue : 2);
        break;
    case SimFault::TwoMessagesInOneWrite:
        if (connection.heldMessage.empty()) {
            connection.heldMessage = std::move(message);
            return;
        }
        server->fault = SimFault::None;
        message.insert(message.begin(), connection.heldMessage.begin(), connection.heldMessage.end());
        connection.heldMessage.clear();
        break;
    case SimFault::SplitInThree: {
        server->fault = SimFault::None;
        size_t third = message.size() / 3;
        size_t cuts[4] = {0, third, 2 * third, message.size()};
        for (int i = 0; i < 3; ++i) {
            writeAll(fd, message.data() + cuts[i], cuts[i + 1] - cuts[i]);
            if (i < 2) {
                lock.unlock();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                lock.lock();
            }
        }
        return;
    }
    case SimFault::CloseAfterBytes: {
        size_t left = server->faultValue > connection.bytesSent ? server->faultValue - connection.bytesSent : 0;
        size_t now = std::min(left, message.size());
        writeAll(fd, message.data(), now);
        connection.bytesSent += now;
        if (connection.bytesSent >= server->faultValue) closeConnection(server, connection);
        return;
    }
    case SimFault::OneByteAtATime:
        for (uint8_t byte : message) {
            writeAll(fd, &byte, 1);
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::microseconds(300));
            lock.lock();
        }
        return;
    default:
        break;
    }
    writeAll(fd, message.data(), message.size());
}

// ---- requests ----

static std::vector<double> valuesFor(SimServer* server, const RequestSchedule& schedule) {
    std::vector<double> values;
    const SimClientRecord& record = server->state.clients[server->connections[schedule.connection].record];
    for (const auto& [definition, field] : record.fields) {
        if (definition != schedule.request.definitionId) continue;
        if (server->refused.count(asciiLowered(field.variable))) continue;  // left out of the report
        auto found = server->variables.find(asciiLowered(field.variable));
        values.push_back(found == server->variables.end() ? 0.0 : found->second);
    }
    return values;
}

static ServerClock::duration periodLength(SimServer* server, const SimRequest& request) {
    switch (request.period) {
    case 2:  // visual frame
    case 3:  // simulation frame
        return server->options.periodUnit / 30;
    case 4:
        return server->options.periodUnit * std::max<uint32_t>(request.interval, 1);
    default:
        return ServerClock::duration::max();
    }
}

static void serviceSchedules(SimServer* server, std::unique_lock<std::mutex>& lock) {
    auto now = ServerClock::now();
    for (size_t i = 0; i < server->schedules.size(); ++i) {
        RequestSchedule& schedule = server->schedules[i];
        if (schedule.request.period == 0 || (schedule.request.period == 1 && schedule.sentOnce)) continue;
        if (now < schedule.due) continue;
        server->state.clients[server->connections[schedule.connection].record].periodsDue += 1;
        ServerClock::duration length = periodLength(server, schedule.request);
        schedule.due = length == ServerClock::duration::max() ? ServerClock::time_point::max() : now + length;
        std::vector<double> values = valuesFor(server, schedule);
        bool changedOnly = schedule.request.flags & 1;
        if (changedOnly && schedule.sentOnce && values == schedule.lastSent) continue;
        schedule.sentOnce = true;
        schedule.lastSent = values;
        ClientConnection& connection = server->connections[schedule.connection];
        size_t record = connection.record;
        sendToClient(server, lock, connection,
                     simObjectDataMessage(schedule.request.requestId, schedule.request.definitionId, values));
        server->state.clients[record].objectDataSent += 1;
    }
}

static void handleMessage(SimServer* server, std::unique_lock<std::mutex>& lock, size_t index,
                          const std::vector<uint8_t>& message) {
    size_t recordIndex = server->connections[index].record;
    server->state.clients[recordIndex].received.push_back(message);
    using namespace simwire;
    const uint8_t* data = message.data();
    uint32_t type = get32(data, typeAt), sendId = get32(data, sendIdAt);
    if (type == typeOpen && message.size() >= openNameAt + nameFieldSize) {
        SimClientRecord& record = server->state.clients[recordIndex];
        record.opened = true;
        record.applicationName.assign(reinterpret_cast<const char*>(data + openNameAt),
                                      strnlen(reinterpret_cast<const char*>(data + openNameAt), nameFieldSize));
        sendToClient(server, lock, server->connections[index], simOpenReplyMessage(server->options.hostId));
    } else if (type == typeAddDefinitionField && message.size() >= addFieldSize) {
        SimField field;
        field.variable.assign(reinterpret_cast<const char*>(data + addFieldVariableAt),
                              strnlen(reinterpret_cast<const char*>(data + addFieldVariableAt), nameFieldSize));
        field.unit.assign(reinterpret_cast<const char*>(data + addFieldUnitAt),
                          strnlen(reinterpret_cast<const char*>(data + addFieldUnitAt), nameFieldSize));
        field.dataType = get32(data, addFieldDataTypeAt);
        std::string name = asciiLowered(field.variable);
        bool known = server->variables.count(name) != 0 && server->refused.count(name) == 0;
        server->state.clients[recordIndex].fields.push_back({get32(data, addFieldDefinitionAt), field});
        if (!known) {
            sendToClient(server, lock, server->connections[index],
                         simExceptionMessage(exceptionNameUnrecognized, sendId, 1));
            server->state.clients[recordIndex].exceptionsSent += 1;
        }
    } else if (type == typeRequestObjectData && message.size() >= requestSize) {
        SimRequest request;
        uint32_t* words[] = {&request.requestId, &request.definitionId, &request.objectId, &request.period,
                             &request.flags,     &request.origin,       &request.interval, &request.limit};
        for (uint32_t i = 0; i < 8; ++i) *words[i] = get32(data, requestWordsAt + 4 * i);
        server->state.clients[recordIndex].requests.push_back(request);
        // A new request for the same id replaces the old one.
        std::erase_if(server->schedules, [&](const RequestSchedule& s) {
            return s.connection == index && s.request.requestId == request.requestId;
        });
        server->schedules.push_back({index, request, ServerClock::now(), false, {}});
    }
}

static void readFromClient(SimServer* server, std::unique_lock<std::mutex>& lock, size_t index) {
    ClientConnection& connection = server->connections[index];
    uint8_t buffer[4096];
    long got = receiveSome(connection.fd, buffer, sizeof buffer);
    if (got < 0) return;
    if (got == 0) {
        closeConnection(server, connection);
        return;
    }
    connection.inbox.insert(connection.inbox.end(), buffer, buffer + got);
    for (;;) {
        ClientConnection& current = server->connections[index];
        if (current.fd == noIoHandle || current.inbox.size() < 4) return;
        uint32_t size = simwire::get32(current.inbox.data(), simwire::sizeAt);
        if (size < simwire::headerSize || size > 65536) {  // a client that frames wrongly is dropped
            closeConnection(server, current);
            return;
        }
        if (current.inbox.size() < size) return;
        std::vector<uint8_t> message(current.inbox.begin(), current.inbox.begin() + size);
        current.inbox.erase(current.inbox.begin(), current.inbox.begin() + size);
        handleMessage(server, lock, index, message);
    }
}

static void takeClient(SimServer* server, IoHandle listener) {
    IoHandle fd = acceptClient(listener);
    if (fd == noIoHandle) return;
    ClientConnection connection;
    connection.fd = fd;
    connection.record = server->state.clients.size();
    server->state.clients.emplace_back();
    server->connections.push_back(std::move(connection));
}

static void applyScript(SimServer* server) {
    auto now = ServerClock::now();
    std::erase_if(server->script, [&](const ScriptEvent& event) {
        if (event.at > now) return false;
        if (event.unset)
            server->variables.erase(asciiLowered(event.name));
        else
            server->variables[asciiLowered(event.name)] = event.value;
        return true;
    });
}

static int nextTimeout(SimServer* server) {
    auto now = ServerClock::now();
    auto next = now + std::chrono::milliseconds(200);
    for (const RequestSchedule& schedule : server->schedules)
        if (schedule.request.period != 0 && !(schedule.request.period == 1 && schedule.sentOnce))
            next = std::min(next, schedule.due);
    for (const ScriptEvent& event : server->script) next = std::min(next, event.at);
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
    return int(std::max<long long>(wait, 0));
}

static void serve(SimServer* server) {
    std::unique_lock lock(server->mutex);
    while (!server->stopping) {
        std::vector<PollEntry> fds;
        fds.push_back({server->wake});
        bool answering = server->fault != SimFault::StopAnswering;
        // A silent simulator does not take new connections either: they wait
        // in the listener's backlog.
        if (answering)
            for (IoHandle listener : {server->listenV4, server->listenV6,
                                      server->pipe ? pipeListenerHandle(server->pipe) : noIoHandle})
                if (listener != noIoHandle) fds.push_back({listener});
        size_t firstClient = fds.size();
        std::vector<size_t> owners;
        for (size_t i = 0; i < server->connections.size(); ++i)
            if (server->connections[i].fd != noIoHandle && answering) {
                fds.push_back({server->connections[i].fd});
                owners.push_back(i);
            }
        int timeout = nextTimeout(server);
        lock.unlock();
        pollHandles(fds, timeout);
        lock.lock();
        if (server->stopping) break;
        if (fds[0].ready) drainWake(server->wake);
        // The fault may have changed while polling: it counts from now on.
        answering = server->fault != SimFault::StopAnswering;
        for (size_t i = 1; i < firstClient && answering; ++i)
            if (fds[i].readable) takeClient(server, fds[i].handle);
        for (size_t i = firstClient; i < fds.size() && answering; ++i)
            if (fds[i].ready && server->connections[owners[i - firstClient]].fd == fds[i].handle)
                readFromClient(server, lock, owners[i - firstClient]);
        applyScript(server);
        if (server->fault != SimFault::StopAnswering) serviceSchedules(server, lock);
        server->passes += 1;
        server->changed.notify_all();
    }
}

// ---- set-up ----

static void closeListeners(SimServer* server) {
    for (IoHandle* fd : {&server->listenV4, &server->listenV6, &server->wake})
        if (*fd != noIoHandle) closeHandle(*fd), *fd = noIoHandle;
    closePipeListener(server->pipe);
    server->pipe = nullptr;
}

SimServer* startSimServer(const SimServerOptions& options, std::string* error) {
    auto* server = new SimServer();
    server->options = options;
    bool ok = startServerIo(error) && (server->wake = makeWakeHandle(error)) != noIoHandle;
    if (ok && options.listenIPv4)
        ok = (server->listenV4 = listenLoopbackTcp(false, options.port, &server->portV4, error)) != noIoHandle;
    if (ok && options.listenIPv6)
        ok = (server->listenV6 = listenLoopbackTcp(true, options.port, &server->portV6, error)) != noIoHandle;
    if (ok && !options.pipeName.empty())
        ok = (server->pipe = listenNamedPipe(options.pipeName, options.pipeBacklog, error)) != nullptr;
    if (!ok) {
        closeListeners(server);
        delete server;
        return nullptr;
    }
    server->thread = std::thread(serve, server);
    return server;
}

void stopSimServer(SimServer* server) {
    if (!server) return;
    {
        std::lock_guard lock(server->mutex);
        server->stopping = true;
    }
    wakeServer(server);
    server->thread.join();
    for (ClientConnection& connection : server->connections)
        if (connection.fd != noIoHandle) closeHandle(connection.fd);
    closeListeners(server);
    delete server;
}

uint16_t simServerPortIPv4(SimServer* server) { return server->portV4; }
uint16_t simServerPortIPv6(SimServer* server) { return server->portV6; }
std::string simServerPipePath(SimServer* server) { return server->pipe ? pipeListenerPath(server->pipe) : ""; }

void setSimVariable(SimServer* server, const std::string& name, double value) {
    {
        std::lock_guard lock(server->mutex);
        server->variables[asciiLowered(name)] = value;
    }
    wakeServer(server);
}

void refuseSimVariable(SimServer* server, const std::string& name) {
    {
        std::lock_guard lock(server->mutex);
        server->refused.insert(asciiLowered(name));
    }
    wakeServer(server);
}

void forgetSimVariable(SimServer* server, const std::string& name) {
    {
        std::lock_guard lock(server->mutex);
        server->variables.erase(asciiLowered(name));
    }
    wakeServer(server);
}

bool loadSimScript(SimServer* server, const std::string& path, std::string* error) {
    std::ifstream in(path);
    if (!in) {
        if (error) *error = path + ": cannot be read";
        return false;
    }
    auto start = ServerClock::now();
    std::vector<ScriptEvent> events;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        double seconds;
        std::string value, name;
        if (!(words >> seconds)) continue;  // blank or comment
        if (!(words >> value) || !std::getline(words >> std::ws, name) || name.empty()) {
            if (error) *error = path + ":" + std::to_string(number) + ": expected <seconds> <value> <variable>";
            return false;
        }
        while (!name.empty() && (name.back() == ' ' || name.back() == '\r')) name.pop_back();
        ScriptEvent event{start + std::chrono::duration_cast<ServerClock::duration>(
                                      server->options.periodUnit * seconds),
                          name, value == "unset", 0.0};
        if (!event.unset) {
            char* end;
            event.value = std::strtod(value.c_str(), &end);
            if (*end) {
                if (error) *error = path + ":" + std::to_string(number) + ": not a number: " + value;
                return false;
            }
        }
        events.push_back(event);
    }
    {
        std::lock_guard lock(server->mutex);
        server->script.insert(server->script.end(), events.begin(), events.end());
        applyScript(server);  // lines for time 0 hold from now on
    }
    wakeServer(server);
    return true;
}

void setSimFault(SimServer* server, SimFault fault, uint32_t faultValue) {
    std::unique_lock lock(server->mutex);
    server->fault = fault;
    server->faultValue = faultValue;
    // Returns once a round of the loop has run with the new fault: the next
    // poll is then set up for it too (a silent server no longer accepts).
    uint64_t target = server->passes + 1;
    wakeServer(server);
    server->changed.wait_for(lock, std::chrono::seconds(5),
                             [&] { return server->passes >= target || server->stopping; });
}

void sendSimMessage(SimServer* server, const std::vector<uint8_t>& message) {
    std::unique_lock lock(server->mutex);
    for (size_t i = 0; i < server->connections.size(); ++i)
        if (server->state.clients[server->connections[i].record].opened)
            sendToClient(server, lock, server->connections[i], message);
}

void floodSimObjectData(SimServer* server, uint32_t requestId, const std::vector<double>& values, uint32_t count) {
    std::vector<uint8_t> one = simObjectDataMessage(requestId, requestId, values);
    std::vector<IoHandle> fds;
    {
        std::lock_guard lock(server->mutex);
        for (const ClientConnection& connection : server->connections)
            if (connection.fd != noIoHandle && server->state.clients[connection.record].opened)
                fds.push_back(duplicateHandle(connection.fd));
    }
    // Written outside the lock, in blocks of many messages, so the writing
    // is not what is measured.
    constexpr uint32_t perBlock = 512;
    std::vector<uint8_t> block;
    for (uint32_t i = 0; i < perBlock; ++i) block.insert(block.end(), one.begin(), one.end());
    for (IoHandle fd : fds) {
        for (uint32_t sent = 0; sent < count; sent += perBlock) {
            uint32_t n = std::min(perBlock, count - sent);
            writeAll(fd, block.data(), size_t(n) * one.size());
        }
        closeHandle(fd);
    }
}

void dropSimClients(SimServer* server) {
    {
        std::lock_guard lock(server->mutex);
        for (ClientConnection& connection : server->connections) closeConnection(server, connection);
    }
    wakeServer(server);
}

SimServerState simServerState(SimServer* server) {
    std::lock_guard lock(server->mutex);
    return server->state;
}

bool waitForSimServer(SimServer* server, const std::function<bool(const SimServerState&)>& check,
                      std::chrono::milliseconds timeout) {
    std::unique_lock lock(server->mutex);
    return server->changed.wait_for(lock, timeout, [&] { return check(server->state); });
}
