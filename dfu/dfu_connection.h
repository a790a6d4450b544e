#pragma once
// A connection to an STM32 system boot loader: finding it on the bus, opening
// it and reading its descriptors. Its owner (the update engine) uses it from
// one thread at a time.
#include "device/boot_loader_bus.h"

#include <libusb-1.0/libusb.h>

#include <atomic>
#include <cstdint>
#include <string>

struct DFUConnection {
    uint16_t dfuVersion = 0;     // bcdDFUVersion of the functional descriptor; 0 until read
    uint8_t attributes = 0;      // bmAttributes; 0 until read
    uint16_t detachTimeout = 0;  // wDetachTimeOut, ms; 0 until read
    uint16_t transferSize = 0;   // wTransferSize: the download block size; 0 until read
    libusb_device_handle* handle = nullptr;  // the open boot loader with interfaceNumber claimed
    int32_t configuration = 0;
    int32_t interfaceNumber = 0;  // wIndex of every class request
    int32_t altSetting = 0;
    // The owner's stop request: every wait ends at it, and the download gives
    // up at its next block or wait. Null: never stopped.
    const std::atomic<bool>* stop = nullptr;
    // What the boot loader said when the last download, read-back or leave
    // failed (an error status, a refusal), in words for the user; empty when
    // the failure lines say it all. Set by those calls.
    std::string failure;
};

// Releases the interface and closes the handle, if one is open.
void closeDFUDevice(DFUConnection& connection);
// One scan of the bus for the boot loader `target` names (targetBootLoaders);
// on success it is open, configured and claimed. Two that match are refused:
// nothing is opened. *why, when given, receives the reason of a failure.
bool openDFUDevice(DFUConnection& connection, const BootLoaderTarget& target, std::string* why = nullptr);
// How long the detection lets a boot loader settle before its first scan.
enum class DFUSettle {
    afterSwitch,  // 2.5 s: it has just come onto the bus
    none,         // it was on the bus already: the first scan at once
};
// The settle wait, then up to 20 scans 500 ms apart; every wait ends early
// at a stop request. A refusal ends the scans at once.
bool waitForDFUDevice(DFUConnection& connection, const BootLoaderTarget& target, DFUSettle settle,
                      std::string* why = nullptr);
// Logs the descriptors and the DFU status, selects altSetting and keeps the
// functional descriptor's values. Needs an open handle. A functional
// descriptor that is missing, short or of another type fails it, as the
// block size would be a guess; *why, when given, says so.
bool getDFUDescriptor(DFUConnection& connection, std::string* why = nullptr);
