#pragma once
// Waiting for a non-blocking TCP connect to finish, in slices, so that the
// waiter can look at a stop request between them instead of blocking for
// the system's whole time-out (two minutes for a host that never answers).
#include <cstdint>

enum class ConnectProgress { connected, failed, pending };

// Starts connecting `socket` (a native handle, already non-blocking) to the
// address; on failure *error gets the system's error code.
ConnectProgress startConnect(std::intptr_t socket, const void* address, int addressLength, int* error);

// Waits up to timeoutMs for the connect on `socket` (a native socket handle);
// on failure *error gets the system's error code.
ConnectProgress waitForConnect(std::intptr_t socket, int timeoutMs, int* error);
