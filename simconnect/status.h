#pragma once
// Status codes of the simulator client: 0 for success, negative for failure
// (compare as signed 32-bit numbers, print as "0x%08X").
#include <cstdint>

constexpr int32_t statusCode(uint32_t bits) { return int32_t(bits); }

constexpr int32_t SC_OK = 0;
constexpr int32_t SC_FAIL = statusCode(0x80004005u);          // generic failure, no room, no handle
constexpr int32_t SC_ABORT = statusCode(0x80004004u);         // malformed or too large message
constexpr int32_t SC_INVALID_ARG = statusCode(0x80070057u);   // no such configuration section
constexpr int32_t SC_NAME_TOO_LONG = statusCode(0x8007007Au); // a name over 255 characters
constexpr int32_t SC_OUT_OF_MEMORY = statusCode(0x8007000Eu);

// Transport failures, recorded when a connection breaks.
constexpr uint32_t SC_STATUS_UNSUCCESSFUL = 0xC0000001u;
constexpr uint32_t SC_STATUS_INVALID_HANDLE = 0xC0000008u;
constexpr uint32_t SC_STATUS_NO_RESOURCES = 0xC000009Au;
constexpr uint32_t SC_STATUS_IO_TIMEOUT = 0xC00000B5u;
constexpr uint32_t SC_STATUS_CANCELLED = 0xC0000120u;
constexpr uint32_t SC_STATUS_REMOTE_DISCONNECT = 0xC000013Cu;
constexpr uint32_t SC_STATUS_END_OF_STREAM = 0xC000013Eu;  // a read that returned 0 bytes
constexpr uint32_t SC_STATUS_PIPE_BROKEN = 0xC000014Bu;
constexpr uint32_t SC_STATUS_CONNECTION_RESET = 0xC000020Du;
constexpr uint32_t SC_STATUS_NETWORK_UNREACHABLE = 0xC000023Cu;
constexpr uint32_t SC_STATUS_HOST_UNREACHABLE = 0xC000023Du;
constexpr uint32_t SC_STATUS_CONNECTION_ABORTED = 0xC0000241u;
