#pragma once
// The completion threads: one process-wide Asio io_context run by a small
// pool of threads. Every socket of the client belongs to it, and every read
// and write completes on one of its threads.
#include <asio/io_context.hpp>

#include <cstdint>
#include <system_error>

constexpr int IO_POOL_THREADS = 2;

asio::io_context& ioContext();

// Starts the threads unless they run already. Returns false when they cannot
// be started.
bool startIoPool();
// Lets the threads finish their remaining work and joins them.
void stopIoPool();
bool ioPoolRunning();
// Once no connection is left: waits up to 5 s for the transports to finish
// their last I/O, then stops the threads. Threads with I/O still in flight
// are left running rather than stranding it.
void stopIoPoolWhenIdle();

// The failure code a completed read or write records for an error.
uint32_t failureCodeForError(const std::error_code& error);
