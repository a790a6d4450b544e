#include "testing/pipes/echo_pipe.h"

#include "platform/pipe_path.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

bool startEchoPipe(EchoPipe* pipe, const std::string& pipeName) {
    std::string path = pipeSocketPath(pipeName);
    if (path.empty()) return false;
    mkdir(pipeSocketFolder().c_str(), 0700);
    unlink(path.c_str());
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 1) != 0) {
        if (listener >= 0) close(listener);
        return false;
    }
    pipe->server = std::thread([listener, path] {
        int peer = accept(listener, nullptr, nullptr);
        char buffer[256];
        ssize_t got;
        while (peer >= 0 && (got = read(peer, buffer, sizeof buffer)) > 0)
            if (write(peer, buffer, size_t(got)) != got) break;
        if (peer >= 0) close(peer);
        close(listener);
        unlink(path.c_str());
    });
    return true;
}

void joinEchoPipe(EchoPipe* pipe) {
    if (pipe->server.joinable()) pipe->server.join();
}
