#pragma once
// Opening and closing a connection to the flight simulator.
//
// openConnection looks for the simulator in this order unless "SimConnect.cfg"
// says otherwise: the local pipe, "::1" on the registry's IPv6 port,
// "127.0.0.1" on the registry's IPv4 port, the local pipe once more. It
// returns 0 with the connection in *handleSlot, or:
//   0x80004005  nothing connected (or no handleSlot)
//   0x80070057  configIndex names a section no "SimConnect.cfg" holds
//   0x8007007A  applicationName longer than 255 characters
//   a transport failure code if the connection broke while opening.
// The simulator's reply is not waited for; it arrives through
// dispatchMessages (messages.h).
#include "simconnect/messages.h"
#include "simconnect/status.h"

#include <atomic>
#include <cstdint>

class ClientClient;
struct NotifyEvent;

// window/windowMessage: posted (through platform/window_message.h) whenever
// a message arrives or the connection fails; event: set on the same
// occasions. nullptr/0 for none. configIndex 0 reads section "SimConnect",
// n reads "SimConnect.n", 0xFFFFFFFF reads no file. stop: once set (by
// another thread), every wait of the attempts (the name lookup, the connect,
// the wait for a busy pipe) ends within STOP_POLL_MS (platform/
// stoppable_call.h) and no further attempt is made: 0x80004005. nullptr for
// none: the attempts then block as long as the system lets them.
int32_t openConnection(ClientClient** handleSlot, const char* applicationName, void* window, uint32_t windowMessage,
                       NotifyEvent* event, uint32_t configIndex, const std::atomic<bool>* stop = nullptr);

// Sends what is still staged, waits 100 ms for queued bytes to leave and
// closes. Returns 0, or 0x80004005 for a null handle. The handle must not be
// used afterwards.
int32_t closeConnection(ClientClient* handle);
