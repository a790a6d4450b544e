#include "simconnect/io_pool.h"

#include "simconnect/client.h"
#include "simconnect/live_connections.h"
#include "simconnect/status.h"

#include "platform/clock.h"
#include "platform/thread_name.h"

#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>

#include <mutex>
#include <optional>
#include <thread>
#include <vector>


// Never destroyed: sockets of connections that outlive main() still refer to it.
static asio::io_context* context = new asio::io_context(IO_POOL_THREADS);

static std::mutex poolMutex;
static std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning;
// Never destroyed either: a process may end with a connection still open.
static std::vector<std::thread>& threads = *new std::vector<std::thread>();

asio::io_context& ioContext() { return *context; }

bool startIoPool() {
    std::lock_guard lock(poolMutex);
    if (!threads.empty()) return true;
    context->restart();
    keepRunning.emplace(context->get_executor());
    try {
        for (int i = 0; i < IO_POOL_THREADS; ++i) {
            threads.emplace_back([] { context->run(); });
            nameThread(threads.back(), "SimConnect IO");
        }
    } catch (const std::system_error&) {
        keepRunning.reset();
        for (std::thread& thread : threads) thread.join();
        threads.clear();
        return false;
    }
    return true;
}

static void stopLocked() {
    keepRunning.reset();
    for (std::thread& thread : threads) thread.join();
    threads.clear();
}

void stopIoPool() {
    std::lock_guard lock(poolMutex);
    stopLocked();
}

bool ioPoolRunning() {
    std::lock_guard lock(poolMutex);
    return !threads.empty();
}

void stopIoPoolWhenIdle() {
    if (anyLinkedConnection()) return;
    for (int i = 0; i < 20 && liveTransportCount.load() > 0; ++i) clockSleepMs(250);
    // Checked under the pool's lock: a connection being opened on another
    // thread exists before it starts the pool, so it is either counted here
    // or starts the threads again after this.
    std::lock_guard lock(poolMutex);
    if (liveTransportCount.load() == 0 && !threads.empty()) stopLocked();
}

// Socket errors and the failure codes they record. A read that ends the
// stream (0 bytes) is not in this table: it records SC_STATUS_END_OF_STREAM.
//
//   error (errno)                          failure code
//   -------------------------------------  --------------------------------
//   operation_aborted (ECANCELED)          0xC0000120 cancelled
//   broken_pipe (EPIPE)                    0xC000014B pipe broken
//   connection_reset (ECONNRESET)          0xC000020D connection reset
//   not_connected (ENOTCONN)               0xC000013C remote disconnect
//   shut_down (ESHUTDOWN)                  0xC000013C remote disconnect
//   connection_aborted (ECONNABORTED)      0xC0000241 connection aborted
//   timed_out (ETIMEDOUT)                  0xC00000B5 I/O time-out
//   network_down, network_unreachable      0xC000023C network unreachable
//   host_unreachable (EHOSTUNREACH)        0xC000023D host unreachable
//   bad_descriptor (EBADF)                 0xC0000008 invalid handle
//   no_memory, no_buffer_space             0xC000009A no resources
//   anything else                          0xC0000001 unsuccessful
struct ErrorMapping {
    int error;
    uint32_t code;
};

static const ErrorMapping errorMappings[] = {
    {asio::error::operation_aborted, SC_STATUS_CANCELLED},
    {asio::error::broken_pipe, SC_STATUS_PIPE_BROKEN},
    {asio::error::connection_reset, SC_STATUS_CONNECTION_RESET},
    {asio::error::not_connected, SC_STATUS_REMOTE_DISCONNECT},
    {asio::error::shut_down, SC_STATUS_REMOTE_DISCONNECT},
    {asio::error::connection_aborted, SC_STATUS_CONNECTION_ABORTED},
    {asio::error::timed_out, SC_STATUS_IO_TIMEOUT},
    {asio::error::network_down, SC_STATUS_NETWORK_UNREACHABLE},
    {asio::error::network_unreachable, SC_STATUS_NETWORK_UNREACHABLE},
    {asio::error::host_unreachable, SC_STATUS_HOST_UNREACHABLE},
    {asio::error::bad_descriptor, SC_STATUS_INVALID_HANDLE},
    {asio::error::no_memory, SC_STATUS_NO_RESOURCES},
    {asio::error::no_buffer_space, SC_STATUS_NO_RESOURCES},
};

uint32_t failureCodeForError(const std::error_code& error) {
    if (!error) return 0;
    if (error.category() == asio::error::get_system_category())
        for (const ErrorMapping& mapping : errorMappings)
            if (error.value() == mapping.error) return mapping.code;
    return SC_STATUS_UNSUCCESSFUL;
}
