#pragma once
// A named pipe server for tests: it takes one client on "\\.\pipe\<name>"
// and sends back every byte it reads until the client leaves. Linux serves
// the pipe's Unix socket, Windows a real named pipe.
#include <string>
#include <thread>

struct EchoPipe {
    std::thread server;  // ends when its one client has left
};

// False when the pipe could not be made.
bool startEchoPipe(EchoPipe* pipe, const std::string& pipeName);
// Waits for the server to finish its one client.
void joinEchoPipe(EchoPipe* pipe);
