#pragma once
// The stand-in simulator's system calls: listeners, client sockets, the
// wake-up its serving thread polls on. Linux in server_io.cpp, Windows
// (Winsock, and a real named pipe for the pipe) in server_io_win.cpp.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A socket (or, on Linux, any descriptor the serving thread polls).
using IoHandle = std::intptr_t;
constexpr IoHandle noIoHandle = -1;

// Prepares the socket layer (once per process); false with the reason.
bool startServerIo(std::string* error);

// A TCP listener on the loopback address of one family; boundPort gets the
// port taken (port 0: any free one).
IoHandle listenLoopbackTcp(bool ipv6, uint16_t port, uint16_t* boundPort, std::string* error);

// The listener of a named pipe ("\\.\pipe\NAME"); accepting on its handle
// gives one client. The path is what a client of this system opens.
struct PipeListener;
PipeListener* listenNamedPipe(const std::string& pipeName, int backlog, std::string* error);
IoHandle pipeListenerHandle(PipeListener* listener);
std::string pipeListenerPath(PipeListener* listener);
void closePipeListener(PipeListener* listener);

// The next waiting client of a listener, noIoHandle when none; TCP clients
// get TCP_NODELAY.
IoHandle acceptClient(IoHandle listener);
// Sends until all is gone or the peer went away (false).
bool sendAll(IoHandle handle, const uint8_t* data, size_t size);
// Bytes read (> 0); 0 when the peer closed or the read failed; -1 when
// nothing is there now.
long receiveSome(IoHandle handle, uint8_t* buffer, size_t size);
// A second handle on the same connection, closed on its own.
IoHandle duplicateHandle(IoHandle handle);
void closeHandle(IoHandle handle);

// A handle that polls readable once signalled, until drained.
IoHandle makeWakeHandle(std::string* error);
void signalWake(IoHandle wake);
void drainWake(IoHandle wake);

struct PollEntry {
    IoHandle handle;
    bool readable = false;  // data, or a client waiting on a listener
    bool ready = false;     // readable, closed or failed
};
// Waits until an entry is ready or timeoutMs passed.
void pollHandles(std::vector<PollEntry>& entries, int timeoutMs);
