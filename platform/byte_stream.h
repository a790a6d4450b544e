#pragma once
// The byte stream of a connection: a socket (TCP, and on Linux the Unix
// socket that stands for a named pipe), or on Windows a named pipe's handle
// through Asio's Windows stream handle. At most one of them is open.
#include <asio/generic/stream_protocol.hpp>
#include <asio/io_context.hpp>
#ifdef _WIN32
#include <asio/windows/stream_handle.hpp>
#endif

#include <system_error>
#include <utility>

struct ByteStream {
    explicit ByteStream(asio::io_context& context)
        : socket(context)
#ifdef _WIN32
        , pipe(context)
#endif
    {
    }
    asio::generic::stream_protocol::socket socket;
#ifdef _WIN32
    asio::windows::stream_handle pipe;
#endif
};

inline bool byteStreamIsOpen(const ByteStream& stream) {
#ifdef _WIN32
    if (stream.pipe.is_open()) return true;
#endif
    return stream.socket.is_open();
}

// Closes the stream; a connected socket is shut down and its I/O cancelled first.
inline void closeByteStream(ByteStream& stream, bool connected) {
    std::error_code ignored;
#ifdef _WIN32
    if (stream.pipe.is_open()) {
        if (connected) stream.pipe.cancel(ignored);
        stream.pipe.close(ignored);
    }
#endif
    if (stream.socket.is_open()) {
        if (connected) {
            stream.socket.shutdown(asio::socket_base::shutdown_both, ignored);
            stream.socket.cancel(ignored);
        }
        stream.socket.close(ignored);
    }
}

template <class Buffer, class Handler>
void byteStreamReadSome(ByteStream& stream, const Buffer& buffer, Handler&& handler) {
#ifdef _WIN32
    if (stream.pipe.is_open()) return stream.pipe.async_read_some(buffer, std::forward<Handler>(handler));
#endif
    stream.socket.async_read_some(buffer, std::forward<Handler>(handler));
}

template <class Buffer, class Handler>
void byteStreamWriteSome(ByteStream& stream, const Buffer& buffer, Handler&& handler) {
#ifdef _WIN32
    if (stream.pipe.is_open()) return stream.pipe.async_write_some(buffer, std::forward<Handler>(handler));
#endif
    stream.socket.async_write_some(buffer, std::forward<Handler>(handler));
}
