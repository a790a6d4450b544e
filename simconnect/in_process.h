#pragma once
// The in-process mode: when the client runs inside the simulator's own
// process, messages go through the host's functions instead of the socket.
//
// The host exports "FlightSimGetMainHwnd" and "FlightSimGetProcessId"; the
// client posts WM_COMMAND (0x0111, wParam 0x2002A) twice to the host window:
// first with the module's address, then, once the open reply has brought the
// host id, with the 32-byte registration block:
//   u32 32, u32 1, u32 host id, u32 connection serial,
//   receiveHostFunctions, receiveHostMessage.
// The host answers by calling receiveHostFunctions with a 48-byte block:
//   u32 48, u32 2, u32 host id, u32 connection serial,
//   allocate, release, submit, free received.
#include "simconnect/messages.h"

#include <cstdint>

class ClientClient;

constexpr uint32_t WM_COMMAND_MESSAGE = 0x0111;
constexpr uint64_t REGISTRATION_COMMAND = 0x2002A;
constexpr uint32_t REGISTRATION_BLOCK_SIZE = 32;
constexpr uint32_t HOST_FUNCTIONS_BLOCK_SIZE = 48;

using HostMainWindowFunction = void* (*)();
using HostProcessIdFunction = uint32_t (*)();

// The host window when this process is the simulator and it has been told
// about this module, else nullptr.
void* findInProcessHost();

// Looks at every dispatched message: the open reply starts the registration.
void checkOpenReply(ClientClient* client, const uint8_t* message, uint32_t size);

// Called by the host. Returns 1 when the connection took the functions.
int32_t receiveHostFunctions(const void* block);
// Called by the host with a message for the connection; the data stays the
// host's and goes back through its free-received function.
void receiveHostMessage(uint32_t hostId, uint32_t serial, uint32_t size, void* data);

// The send path in the in-process mode.
uint8_t* reserveHostBuffer(ClientClient* client, uint32_t size);
bool releaseHostBuffer(ClientClient* client, uint8_t* buffer);
void submitHostBuffers(ClientClient* client);
