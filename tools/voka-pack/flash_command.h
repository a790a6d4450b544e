#pragma once
// `voka-pack flash`: writes a firmware image into a tiller through its boot
// loader, with the application's own flasher.
#include <string>

struct FlashOptions {
    std::string path;    // a .voka package (plain or sealed) or a raw image
    std::string model;   // "CPT", "FO" or empty: the connected tiller's
    std::string serial;  // only the boot loader with this serial number
    std::string port;    // only the tiller or boot loader at this bus position, "BUS-PORTS"
                         // (a tiller without one: "BUS@ADDRESS")
    bool verify = true;  // read the flash back and compare it before the device leaves DFU mode
    bool verbose = false;  // the flasher's own progress lines as well
};

// Exit codes of `voka-pack flash` besides 0, 1 (other failure) and 2 (command line).
constexpr int flashNoDevice = 3;
constexpr int flashNoImage = 4;
constexpr int flashDownloadFailed = 5;
constexpr int flashVerifyMismatch = 6;
constexpr int flashNoRestart = 7;

int runFlash(const FlashOptions& options);
