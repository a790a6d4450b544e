#include "platform/pipe_stream.h"

// The connection's transport is a socket, and a pipe handle cannot be put
// into one: a pipe needs Asio's Windows stream handle, which the connection
// does not take yet. Until it does, the pipe does not open and the caller
// reports the connection as failed.
bool openPipeStream(const std::string&, asio::generic::stream_protocol::socket&, int, int) { return false; }
