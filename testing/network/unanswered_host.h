#pragma once
// A simulator PC that never answers, on the loopback: a TCP listener whose
// queue of accepted connections is full and that never accepts. The kernel
// drops every further SYN, so a connect to it waits for the system's
// time-out (about two minutes), as one to a switched-off PC does. Linux.
#include <cstdint>

struct UnansweredHost {
    int listener = -1, filler = -1;
    uint16_t port = 0;  // on 127.0.0.1

    UnansweredHost() = default;
    UnansweredHost(const UnansweredHost&) = delete;
    UnansweredHost& operator=(const UnansweredHost&) = delete;
    ~UnansweredHost();
    // False (errno set) when the listener could not be made.
    bool start();
};

// Connects towards 127.0.0.1:port that the host has not answered (sockets
// of this machine in SYN_SENT): each is a client waiting in its connect.
int connectsWaitingFor(uint16_t port);
