// The simulator's named pipe as the connection opens it: a real named pipe on
// Windows, its Unix socket on Linux, read and written through Asio.
#include "platform/byte_stream.h"
#include "platform/pipe_stream.h"
#include "testing/pipes/echo_pipe.h"

#include <asio/buffer.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

namespace {

std::string uniquePipeName(const char* what) {
    static int serial = 0;
    auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    return "\\\\.\\pipe\\voka-test-" + std::string(what) + "-" + std::to_string(stamp) + "-" +
           std::to_string(serial++);
}

// Runs the context until the handler has run, for at most five seconds.
template <class Start>
std::error_code runOne(asio::io_context& context, std::size_t* transferred, Start start) {
    bool done = false;
    std::error_code result;
    start([&](std::error_code error, std::size_t bytes) {
        result = error;
        *transferred = bytes;
        done = true;
    });
    context.restart();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done && std::chrono::steady_clock::now() < deadline) context.run_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(done) << "the I/O did not complete";
    return result;
}

TEST(PipeStream, BytesGoThroughThePipeBothWays) {
    std::string name = uniquePipeName("echo");
    EchoPipe pipe;
    ASSERT_TRUE(startEchoPipe(&pipe, name));
    asio::io_context context;
    {
        ByteStream stream(context);
        ASSERT_TRUE(openPipeStream(name, stream, 5000, 10));
        EXPECT_TRUE(byteStreamIsOpen(stream));

        const std::string message = "SimConnect over a pipe";
        std::size_t written = 0;
        EXPECT_FALSE(runOne(context, &written, [&](auto done) {
            byteStreamWriteSome(stream, asio::buffer(message), done);
        }));
        EXPECT_EQ(written, message.size());

        std::string echoed;
        char buffer[64];
        while (echoed.size() < message.size()) {
            std::size_t got = 0;
            std::error_code error =
                runOne(context, &got, [&](auto done) { byteStreamReadSome(stream, asio::buffer(buffer), done); });
            ASSERT_FALSE(error) << error.message();
            ASSERT_GT(got, 0u);
            echoed.append(buffer, got);
        }
        EXPECT_EQ(echoed, message);
        closeByteStream(stream, true);
        EXPECT_FALSE(byteStreamIsOpen(stream));
    }
    joinEchoPipe(&pipe);
}

TEST(PipeStream, APipeNobodyServesDoesNotOpen) {
    asio::io_context context;
    ByteStream stream(context);
    EXPECT_FALSE(openPipeStream(uniquePipeName("absent"), stream, 5000, 10));
    EXPECT_FALSE(byteStreamIsOpen(stream));
}

// A file of that name in the current folder is no pipe and is not opened.
TEST(PipeStream, NamesOfOtherFormsDoNotOpen) {
    const char* const file = "voka-not-a-pipe.txt";
    std::ofstream(file) << "plain file";
    asio::io_context context;
    for (const char* name : {file, "\\\\.\\pipe\\", "\\\\.\\other\\x", ""}) {
        SCOPED_TRACE(name);
        ByteStream stream(context);
        EXPECT_FALSE(openPipeStream(name, stream, 5000, 10));
    }
    std::remove(file);
}

} // namespace
