#pragma once
// The one connection of the process to the STM32 system boot loader: finding
// it on the bus, opening it and reading its descriptors.
#include "device/boot_loader_switch.h"

#include <libusb-1.0/libusb.h>

#include <cstdint>
#include <string>

struct DFUConnection {
    uint16_t dfuVersion = 0;     // bcdDFUVersion of the functional descriptor; 0 until read
    uint8_t attributes = 0;      // bmAttributes; 0 until read
    uint16_t detachTimeout = 0;  // wDetachTimeOut, ms; 0 until read
    uint16_t transferSize = 0;   // wTransferSize: the download block size; 0 until read
    // The program's one libusb context: the default one that startUsb()
    // creates at start-up and stopUsb() destroys at exit (nullptr names it).
    libusb_context* context = nullptr;
    libusb_device_handle* handle = nullptr;  // the open boot loader with interfaceNumber claimed
    int32_t configuration = 0;
    int32_t interfaceNumber = 0;  // wIndex of every class request
    int32_t altSetting = 0;
};

// Used by the UI thread during detection, then by the upload worker alone.
extern DFUConnection dfuConnection;

// Releases the interface and closes the handle, if one is open.
void closeDFUDevice(DFUConnection& connection);
// One scan of the bus for the boot loader `target` names (targetBootLoaders);
// on success it is open, configured and claimed. Two that match are refused:
// nothing is opened. *why, when given, receives the reason of a failure.
bool openDFUDevice(DFUConnection& connection, const BootLoaderTarget& target, std::string* why = nullptr);
// A first wait of 2.5 s, then up to 20 scans 500 ms apart; every wait ends
// early when dfuStopRequested is set. A refusal ends the scans at once.
bool waitForDFUDevice(DFUConnection& connection, const BootLoaderTarget& target, std::string* why = nullptr);
// Logs the descriptors and the DFU status, selects altSetting and keeps the
// functional descriptor's values. Needs an open handle. A functional
// descriptor that is missing, short or of another type fails it, as the
// block size would be a guess; *why, when given, says so.
bool getDFUDescriptor(DFUConnection& connection, std::string* why = nullptr);
