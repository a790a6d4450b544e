#pragma once
// A stand-in for the flight simulator's side of the client protocol, over
// TCP (loopback) and the pipe (a Unix socket on Linux, a named pipe on
// Windows). It answers the open message,
// records definitions and requests, reports the requested variables as
// object data (on change only when asked), reports unknown variables as
// exceptions, and misbehaves on demand.
//
// One thread serves every listener and client. All functions may be called
// from any thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct SimServer;

struct SimServerOptions {
    bool listenIPv4 = true;   // on 127.0.0.1
    bool listenIPv6 = false;  // on ::1
    uint16_t port = 0;        // 0: any free port (each family its own)
    std::string pipeName;     // e.g. "\\\\.\\pipe\\Microsoft Flight Simulator\\SimConnect"; "" for none
    int pipeBacklog = 16;
    // The length of the simulator's "second" (period code 4); tests shorten it.
    std::chrono::milliseconds periodUnit{1000};
    uint32_t hostId = 0;  // written at byte 300 of the open reply
};

enum class SimFault {
    None,
    CloseMidMessage,        // next message: half of it, then the connection is closed
    OversizeSizeWord,       // next message: size word replaced by faultValue (default 0x7FFFFFFF)
    UndersizeSizeWord,      // next message: size word replaced by faultValue (default 2)
    TwoMessagesInOneWrite,  // next two messages leave in one write
    SplitInThree,           // next message leaves in three writes, 20 ms apart
    OneByteAtATime,         // every byte its own write, until cleared
    StopAnswering,          // reads, writes and accepts nothing any more, until cleared
    CloseAfterBytes,        // each connection closes once faultValue bytes went out on it, until cleared
};

struct SimField {
    std::string variable;
    std::string unit;
    uint32_t dataType;
};

struct SimRequest {
    uint32_t requestId, definitionId, objectId, period, flags, origin, interval, limit;
};

struct SimClientRecord {
    bool opened = false;
    bool closed = false;
    std::string applicationName;
    std::vector<std::vector<uint8_t>> received;  // every message, as it came
    std::vector<std::pair<uint32_t, SimField>> fields;  // (definition id, field) in arrival order
    std::vector<SimRequest> requests;
    uint32_t objectDataSent = 0;
    uint32_t periodsDue = 0;  // request periods that came round, whether data went out or was unchanged
    uint32_t exceptionsSent = 0;
};

struct SimServerState {
    std::vector<SimClientRecord> clients;  // in order of connection
};

// Starts listening; nullptr (with the reason in *error) on failure.
SimServer* startSimServer(const SimServerOptions& options, std::string* error = nullptr);
void stopSimServer(SimServer* server);

uint16_t simServerPortIPv4(SimServer* server);
uint16_t simServerPortIPv6(SimServer* server);
// What a client opens: the Unix socket's path, or on Windows the pipe's name.
std::string simServerPipePath(SimServer* server);

void setSimVariable(SimServer* server, const std::string& name, double value);
void forgetSimVariable(SimServer* server, const std::string& name);
// From now on the variable is refused: adding it to a definition gets the
// exception of an unknown variable, and reports leave it out (an unknown
// variable that is not refused reports 0.0 instead). Set before the client
// adds it.
void refuseSimVariable(SimServer* server, const std::string& name);
// Script lines: "<seconds> <value> <variable name>" or "<seconds> unset <name>";
// '#' starts a comment. Times count from the call.
bool loadSimScript(SimServer* server, const std::string& path, std::string* error);

// Returns once the serving thread has gone round with the new fault.
void setSimFault(SimServer* server, SimFault fault, uint32_t faultValue = 0);

// Sends raw bytes, through the fault, to every client that has opened.
void sendSimMessage(SimServer* server, const std::vector<uint8_t>& message);
// Sends `count` object data messages for requestId with the given values to
// every client that has opened, as fast as the sockets take them.
void floodSimObjectData(SimServer* server, uint32_t requestId, const std::vector<double>& values, uint32_t count);
// Closes every client connection.
void dropSimClients(SimServer* server);

SimServerState simServerState(SimServer* server);
// Waits (real time) until check(state) holds; false on time-out.
bool waitForSimServer(SimServer* server, const std::function<bool(const SimServerState&)>& check,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

// Message builders, also for tests that send by hand.
std::vector<uint8_t> simObjectDataMessage(uint32_t requestId, uint32_t definitionId, const std::vector<double>& values);
std::vector<uint8_t> simExceptionMessage(uint32_t code, uint32_t sendId, uint32_t index);
std::vector<uint8_t> simOpenReplyMessage(uint32_t hostId);
