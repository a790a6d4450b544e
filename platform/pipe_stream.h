#pragma once
// Opening the client end of a named pipe ("\\.\pipe\name") as a stream the
// connection reads and writes through Asio.
#include "platform/byte_stream.h"

#include <atomic>
#include <string>

// Opens the pipe into stream. While every instance of the pipe is busy it
// tries again every busyPollMs for up to busyWaitMs (on the clock seam). The
// wait, and on Windows the open of a pipe on another machine, end once *stop
// is set (nullptr: no stop). False when the pipe cannot be opened.
bool openPipeStream(const std::string& pipeName, ByteStream& stream, int busyWaitMs, int busyPollMs,
                    const std::atomic<bool>* stop = nullptr);
