#pragma once
// A world whose one name server never answers: user, mount and network
// namespaces of the calling process's own, where /etc/resolv.conf names
// 127.0.0.1:53 (bound over the machine's file for this process only) and the
// loopback is the one interface, up. A name lookup made there waits for its
// answer until the name server's time-out, as one to an unreachable server
// does, and nothing leaves the machine. Linux; a process that holds more than
// one thread (a sanitizer's) cannot enter it, so tests enter it in a child.
#include <string>

// Enters the namespaces, with `resolverFile` (a path the process may write)
// as the resolver's settings. False when the system does not let the process
// make them.
bool enterSilentNameServerWorld(const std::string& resolverFile);

// Whether a child process can enter that world here; a test skips with
// NO_SILENT_NAME_SERVER_WORLD when not.
bool silentNameServerWorldAvailable(const std::string& resolverFile);
constexpr const char* NO_SILENT_NAME_SERVER_WORLD =
    "no user, mount and network namespaces of its own here (turned off on this system, or a sanitizer keeps a "
    "thread in the process, which a new user namespace does not allow)";

// In that world: a UDP socket on 127.0.0.1:53 that takes the queries and
// answers none; -1 when it cannot be had.
int bindSilentNameServer();
