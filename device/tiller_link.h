#pragma once
// One open device for the poller and the one-shot senders. The two tiller
// models go through hidraw (hidapi), so the kernel's joystick driver keeps
// the tiller for the game and several handles can share it; any other device
// (the boot loader) goes through libusb.
#include "device/command_report.h"
#include "device/device_id.h"

#include <hidapi/hidapi.h>
#include <libusb-1.0/libusb.h>

#include <cstdint>
#include <string>
#include <vector>

struct TillerLink {
    hid_device* hid = nullptr;
    libusb_device_handle* usb = nullptr;
    std::string hidPath;  // the hidraw node, to tell an unplug from a failed read
    bool denied = false;  // the last open failed for want of permission
};

bool usesHidraw(uint16_t vendorId, uint16_t productId);

// Opens the device `device` names. False when it cannot be opened (or libusb
// is not running); link->denied then says whether permission was missing.
bool openTillerLink(TillerLink* link, const DeviceId& device);
// Says once per run, on the error stream, that the device cannot be opened
// for want of permission and which udev rules give it.
void reportNoPermissionOnce(uint16_t vendorId, uint16_t productId);
// Tests only: the next reportNoPermissionOnce speaks again.
void resetNoPermissionReport();
// How many opens were refused for want of permission since the last reset.
int refusedOpenCount();
// Interface 0 with automatic kernel-driver detach on libusb; nothing to do on
// hidraw. Returns 0 or a negative libusb error.
int claimTillerLink(TillerLink* link);
// Releases interface 0 first when asked; the link is empty afterwards.
void closeTillerLink(TillerLink* link, bool releaseInterface);
bool tillerLinkOpen(const TillerLink& link);

// Sends a command report to endpoint 0x01. Returns 0 or a negative error;
// the time-out applies on libusb only (hidraw writes block in the kernel).
int writeTillerReport(TillerLink* link, const CommandReport& report, unsigned timeoutMs);

enum class TillerRead { report, empty, ended, gone };
// One read from endpoint 0x81. ended: a time-out or another failure, such as
// an interrupted read; gone: the device left the bus.
TillerRead readTillerReport(TillerLink* link, uint8_t* buffer, int size, int timeoutMs, int* length);

// Text for a failed write: the libusb error name, or hidapi's error text.
std::string tillerLinkErrorText(TillerLink* link, int result);

// The USB serial numbers of the running tillers with these IDs, as the HID
// layer lists them (nothing is opened); those without one are left out.
std::vector<std::string> runningTillerSerials(uint16_t vendorId, uint16_t productId);
