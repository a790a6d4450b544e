// Part of the drop-in libusb, so it runs inside the program's process next to
// the virtual bus: a line protocol on a Unix socket through which a driver
// outside (the soak) unplugs and replugs the tiller and reads its backlight.
// Inert unless USBSIM_CONTROL names the driver's listening socket.
//
//   find            -> slot of the first tiller on the bus, or -1
//   backlight SLOT  -> its backlight level (0..100), -1 when it is not a tiller
//   present SLOT    -> 1 while a tiller of that slot is on the bus, else 0
//   unplug SLOT     -> ok
//   replug SLOT     -> ok
//   forget SLOT     -> ok: drops the commands the bus recorded for the slot,
//                      which would otherwise grow inside the program for ever
#include "testing/usbsim/usbsim.h"

#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

static constexpr int slotsToSearch = 16;

static std::string answer(const std::string& line) {
    char verb[16] = {};
    int slot = -1;
    int fields = std::sscanf(line.c_str(), "%15s %d", verb, &slot);
    std::string command = fields >= 1 ? verb : "";
    if (command == "find") {
        for (int s = 0; s < slotsToSearch; ++s)
            if (usbsimDevice(s).kind == UsbsimKind::tiller) return std::to_string(s);
        return "-1";
    }
    if (fields < 2) return "error: " + line;
    if (command == "backlight") {
        UsbsimTillerState state = usbsimTillerState(slot);
        return state.present ? std::to_string(int(state.backlight)) : "-1";
    }
    if (command == "present") return usbsimTillerState(slot).present ? "1" : "0";
    if (command == "unplug") {
        usbsimUnplug(slot);
        return "ok";
    }
    if (command == "replug") {
        usbsimReplug(slot);
        return "ok";
    }
    if (command == "forget") {
        usbsimClearCommands(slot);
        return "ok";
    }
    return "error: " + line;
}

static void serve(std::string path) {
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (s < 0 || path.size() >= sizeof(address.sun_path)) {
        std::fprintf(stderr, "usbsim: no control socket for %s\n", path.c_str());
        if (s >= 0) close(s);
        return;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size());
    if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::fprintf(stderr, "usbsim: cannot reach the control socket %s: %s\n", path.c_str(), std::strerror(errno));
        close(s);
        return;
    }
    std::string pending;
    char buffer[256];
    for (;;) {
        ssize_t got = read(s, buffer, sizeof buffer);
        if (got <= 0) break;  // the driver has gone: nothing more to do
        pending.append(buffer, size_t(got));
        size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            std::string reply = answer(pending.substr(0, end)) + "\n";
            pending.erase(0, end + 1);
            if (write(s, reply.data(), reply.size()) != ssize_t(reply.size())) break;
        }
    }
    close(s);
}

__attribute__((constructor)) static void startBusControl() {
    const char* path = std::getenv("USBSIM_CONTROL");
    if (!path || !*path) return;
    std::thread control(serve, std::string(path));
    pthread_setname_np(control.native_handle(), "usbsim control");
    control.detach();
}
