#include "device/boot_loader_switch.h"

#include "device/bus_device.h"
#include "device/command_report.h"
#include "device/device_catalogue.h"
#include "device/diagnostic_line.h"
#include "device/usb_session.h"
#include "platform/clock.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <cstdio>
#include <cstring>
#include <string>

static const char switchCode[] = "r8td4qzv2m7kx1wp";
static constexpr int firstWaitMs = 12000;
static constexpr int secondWaitMs = 15000;
static constexpr int waitStepMs = 200;
// A tiller that takes the switch code leaves the bus within this much of it.
static constexpr auto takesTheCodeWithin = std::chrono::milliseconds(1000);
static constexpr auto leaveLookStep = std::chrono::milliseconds(50);
static const char stoppedText[] = "Stopped waiting for the boot loader: the program is closing.";

enum class SwitchRoute { none, outEndpoint, hidSetReport };

struct SwitchTarget {
    SwitchRoute route = SwitchRoute::none;
    uint8_t endpoint = 0;
    uint8_t transferType = 0;
    int interfaceNumber = -1;
};

// Every interface is searched for an OUT endpoint before any HID interface is taken.
static SwitchTarget findSwitchTarget(const libusb_config_descriptor* config) {
    SwitchTarget target;
    for (int i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface& interface = config->interface[i];
        for (int a = 0; a < interface.num_altsetting; ++a) {
            const libusb_interface_descriptor& alt = interface.altsetting[a];
            for (int e = 0; e < alt.bNumEndpoints; ++e) {
                const libusb_endpoint_descriptor& endpoint = alt.endpoint[e];
                uint8_t type = endpoint.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK;
                bool out = (endpoint.bEndpointAddress & LIBUSB_ENDPOINT_IN) == 0;
                if (out && (type == LIBUSB_TRANSFER_TYPE_BULK || type == LIBUSB_TRANSFER_TYPE_INTERRUPT)) {
                    target.route = SwitchRoute::outEndpoint;
                    target.endpoint = endpoint.bEndpointAddress;
                    target.transferType = type;
                    target.interfaceNumber = alt.bInterfaceNumber;
                    return target;
                }
            }
        }
    }
    for (int i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface& interface = config->interface[i];
        for (int a = 0; a < interface.num_altsetting; ++a) {
            if (interface.altsetting[a].bInterfaceClass == LIBUSB_CLASS_HID) {
                target.route = SwitchRoute::hidSetReport;
                target.interfaceNumber = interface.altsetting[a].bInterfaceNumber;
                return target;
            }
        }
    }
    return target;
}

static CommandReport buildSwitchReport(bool withReportId) {
    CommandReport report{};
    size_t offset = withReportId ? 1 : 0;
    if (withReportId) report[0] = commandReportId;
    std::memcpy(report.data() + offset, switchCode, std::strlen(switchCode));
    return report;
}

static bool deliverSwitchReport(libusb_device_handle* handle, const SwitchTarget& target, CommandReport report) {
    if (target.route == SwitchRoute::outEndpoint) {
        int transferred = 0;
        int result = target.transferType == LIBUSB_TRANSFER_TYPE_INTERRUPT
                         ? libusb_interrupt_transfer(handle, target.endpoint, report.data(), commandReportSize, &transferred, 1000)
                         : libusb_bulk_transfer(handle, target.endpoint, report.data(), commandReportSize, &transferred, 1000);
        if (result == 0 && transferred == commandReportSize) return true;
        errorLine("Failed to send DFU switch command via OUT endpoint. rc=" + std::to_string(result) +
                  " transferred=" + std::to_string(transferred));
        return false;
    }
    if (target.route == SwitchRoute::hidSetReport) {
        int result = libusb_control_transfer(handle, hidSetReportRequestType, hidSetReportRequest, hidFeatureReportValue,
                                             uint16_t(target.interfaceNumber), report.data(),
                                             commandReportSize, 1000);
        if (result == commandReportSize) return true;
        errorLine("Failed to send DFU switch via HID SET_REPORT. rc=" + std::to_string(result));
        return false;
    }
    errorLine("No OUT endpoint and not HID interface \u2014 cannot send DFU switch command.");
    return false;
}

// The device the tiller's DeviceId names: at its position, or without one
// with its identity; only a request that names neither takes the first with
// its IDs in libusb's order.
static libusb_device_handle* openTiller(const DeviceId& tiller, std::string* position, std::string* identity) {
    libusb_device** list = nullptr;
    ssize_t count = libusb_get_device_list(nullptr, &list);
    if (count < 0) return nullptr;
    libusb_device_handle* handle = nullptr;
    for (ssize_t i = 0; i < count; ++i) {
        if (!isDevice(list[i], tiller)) continue;
        if (position) *position = busPositionOf(list[i]);
        if (identity) *identity = busIdentityOf(list[i]);
        if (libusb_open(list[i], &handle) != LIBUSB_SUCCESS) handle = nullptr;
        break;
    }
    libusb_free_device_list(list, 1);
    return handle;
}

// The switch itself; `position` and `identity` receive where the tiller is.
// A stop (when given) seen between the two sends of an attempt without a
// report ID keeps the second from going: true then if the first went.
static bool sendSwitch(const DeviceId& tiller, bool withReportId, std::string* position, std::string* identity,
                       const std::atomic<bool>* stop = nullptr) {
    libusb_device_handle* handle = usbReady.load() ? openTiller(tiller, position, identity) : nullptr;
    if (!handle) {
        char ids[16];
        std::snprintf(ids, sizeof ids, "%x:%x", unsigned(tiller.vendorId), unsigned(tiller.productId));
        errorLine(std::string("Failed to open device ") + ids);
        return false;
    }
    libusb_set_auto_detach_kernel_driver(handle, 1);
    int result = libusb_set_configuration(handle, 1);
    if (result != 0 && result != LIBUSB_ERROR_BUSY)
        errorLine("libusb_set_configuration(1) returned " + std::to_string(result));

    libusb_config_descriptor* config = nullptr;
    result = libusb_get_active_config_descriptor(libusb_get_device(handle), &config);
    if (result != 0 || !config) {
        errorLine("Failed to get active config descriptor: " + std::to_string(result));
        if (config) libusb_free_config_descriptor(config);
        libusb_close(handle);
        return false;
    }
    SwitchTarget target = findSwitchTarget(config);
    if (config->bNumInterfaces == 0 || target.route == SwitchRoute::none) {
        errorLine("No suitable interface found to send DFU switch command.");
        libusb_free_config_descriptor(config);
        libusb_close(handle);
        return false;
    }
    result = libusb_claim_interface(handle, target.interfaceNumber);
    if (result != 0) {
        errorLine("libusb_claim_interface(" + std::to_string(target.interfaceNumber) + ") failed: " + std::to_string(result));
        libusb_free_config_descriptor(config);
        libusb_close(handle);
        return false;
    }

    CommandReport report = buildSwitchReport(withReportId);
    bool delivered = false;
    bool stopped = false;
    if (!withReportId) {
        // One extra send straight to the command endpoint first; its outcome is not judged.
        CommandReport copy = report;
        int transferred = 0;
        int extra = libusb_interrupt_transfer(handle, commandOutEndpoint, copy.data(), commandReportSize, &transferred, 1000);
        stopped = stop && stop->load();
        delivered = stopped && extra == 0 && transferred == commandReportSize;
    }
    if (!stopped) delivered = deliverSwitchReport(handle, target, report);

    libusb_release_interface(handle, target.interfaceNumber);
    libusb_free_config_descriptor(config);
    libusb_close(handle);
    return delivered;
}

bool sendDfuSwitchCommand(const DeviceId& tiller, bool withReportId, std::string* position) {
    return sendSwitch(tiller, withReportId, position, nullptr);
}

static bool presentBefore(const BootLoaderTarget& target, const std::string& identity) {
    return std::find(target.presentBefore.begin(), target.presentBefore.end(), identity) != target.presentBefore.end();
}

std::vector<BootLoaderOnBus> targetBootLoaders(const BootLoaderTarget& target) {
    std::vector<BootLoaderOnBus> taken;
    // Boot loaders elsewhere are not even opened.
    auto place = [&](const BootLoaderOnBus& loader) {
        return !target.busPosition.empty() ? loader.busPosition == target.busPosition
                                           : !presentBefore(target, loader.identity);
    };
    for (const BootLoaderOnBus& loader : listBootLoaders(place)) {
        if (!target.serial.empty() && loader.serial != target.serial) continue;
        taken.push_back(loader);
    }
    return taken;
}

static std::string describe(const BootLoaderOnBus& loader) {
    std::string text = loader.busPosition.empty() ? "bus/address " + loader.identity : "port " + loader.busPosition;
    return text + (loader.serial.empty() ? ", no serial" : ", serial " + loader.serial);
}

// Whether the tiller with this identity is still on the bus: a boot loader
// that came at the same address is not it.
static bool stillOnBus(const std::string& identity) {
    libusb_device** list = nullptr;
    ssize_t count = usbReady.load() ? libusb_get_device_list(nullptr, &list) : -1;
    if (count < 0) return false;
    bool found = false;
    for (ssize_t i = 0; i < count && !found; ++i) {
        libusb_device_descriptor descriptor;
        found = busIdentityOf(list[i]) == identity && libusb_get_device_descriptor(list[i], &descriptor) == 0 &&
                deviceKindOf(descriptor.idVendor, descriptor.idProduct) != DeviceKind::bootLoader;
    }
    libusb_free_device_list(list, 1);
    return found;
}

// Boot loaders on the bus now join those that are not the tiller's; none is opened.
static void noteNotTheTillers(BootLoaderTarget* target) {
    listBootLoaders([&](const BootLoaderOnBus& loader) {
        if (!presentBefore(*target, loader.identity)) target->presentBefore.push_back(loader.identity);
        return false;
    });
}

// `tillerIdentity`, when known and no position is: a boot loader that comes
// while the tiller is still there is not the tiller's, even once it has left.
// *tillerLeft is set once the tiller is seen gone.
static bool waitForTillersBootLoader(const std::atomic<bool>& stop, BootLoaderTarget* target, int32_t timeoutMs,
                                     const std::string& tillerIdentity, bool* tillerLeft, std::string* error) {
    std::fputs("Preparing device for DFU mode...\n", stdout);
    std::fflush(stdout);
    if (timeoutMs < 1) return false;
    // The count advances by the sleep alone, however long enumeration takes.
    for (int64_t elapsed = 0; elapsed < timeoutMs; elapsed += waitStepMs) {
        if (stop.load()) {
            *error = stoppedText;
            return false;
        }
        bool tillerOnBus = !tillerIdentity.empty() && stillOnBus(tillerIdentity);
        if (!tillerIdentity.empty() && !tillerOnBus) *tillerLeft = true;
        bool tillerStays = target->busPosition.empty() && tillerOnBus;
        if (tillerStays) noteNotTheTillers(target);
        std::vector<BootLoaderOnBus> found = tillerStays ? std::vector<BootLoaderOnBus>{} : targetBootLoaders(*target);
        if (found.size() == 1) {
            target->serial = found[0].serial;
            return true;
        }
        if (found.size() > 1) {
            *error = "More than one boot loader could be the tiller's (" + describe(found[0]) + "; " +
                     describe(found[1]) + "): nothing is written. Unplug the other STM32 boards and try again.";
            return false;
        }
        clockSleepMs(waitStepMs);
    }
    return false;
}

bool waitForBootLoader(const std::atomic<bool>& stop, BootLoaderTarget* target, int32_t timeoutMs,
                       std::string* error) {
    bool tillerLeft = false;
    return waitForTillersBootLoader(stop, target, timeoutMs, "", &tillerLeft, error);
}

// A stop that came after a send: whether the tiller took the code shows
// within a second of it, by the tiller leaving. Looked at until then.
static void seeWhetherTheTillerLeaves(const std::string& identity, SteadyTime sentAt, bool* tillerLeft) {
    if (identity.empty()) return;
    for (;;) {
        if (*tillerLeft || !stillOnBus(identity)) {
            *tillerLeft = true;
            return;
        }
        SteadyTime now = clockNow();
        if (now >= sentAt + takesTheCodeWithin) return;
        clockSleepUntil(std::min(sentAt + takesTheCodeWithin, now + leaveLookStep));
    }
}

bool switchTillerToBootLoader(const std::atomic<bool>& stop, TillerSwitch& request, BootLoaderTarget* target,
                              std::string* error) {
    error->clear();
    *target = BootLoaderTarget{};
    request.tillerLeft = false;
    // Boot loaders already there are not the tiller's: what tells them apart
    // on a system that reports no positions.
    noteNotTheTillers(target);

    // A stop is looked at right before each send: the code, once gone, cannot be called back.
    std::string tillerIdentity;
    std::optional<SteadyTime> lastSent;
    auto stopped = [&] {
        if (lastSent) seeWhetherTheTillerLeaves(tillerIdentity, *lastSent, &request.tillerLeft);
        *error = stoppedText;
        return false;
    };
    if (stop.load()) return stopped();
    SteadyTime sendStart = clockNow();
    bool sent = sendSwitch(request.tiller, true, &target->busPosition, &tillerIdentity);
    if (sent) lastSent = sendStart;
    errorLine(std::string("!DFU Mode try executed, command sent=") + (sent ? "true" : "false"));
    if (tillerIdentity.empty()) {
        // Not on the bus: nothing would tell its boot loader from any board
        // that comes in the next seconds.
        *error = "The tiller is not on the bus: nothing was switched.";
        return false;
    }
    if (sent && request.sent) request.sent(target->busPosition);
    if (waitForTillersBootLoader(stop, target, firstWaitMs, tillerIdentity, &request.tillerLeft, error)) return true;
    if (stop.load()) return stopped();
    if (!error->empty()) return false;

    // The second attempt goes to the tiller the first one reached, never to
    // another of its model that is still on the bus after it left.
    DeviceId again = request.tiller;
    if (again.busPosition.empty() && again.busIdentity.empty()) {
        again.busPosition = target->busPosition;
        again.busIdentity = tillerIdentity;
    }
    std::string position;
    sendStart = clockNow();
    sent = sendSwitch(again, false, &position, tillerIdentity.empty() ? &tillerIdentity : nullptr, &stop);
    if (sent) lastSent = sendStart;
    if (target->busPosition.empty()) target->busPosition = position;
    errorLine(std::string("!DFU Mode second try executed, command sent=") + (sent ? "true" : "false"));
    if (sent && request.sent) request.sent(target->busPosition);
    if (waitForTillersBootLoader(stop, target, secondWaitMs, tillerIdentity, &request.tillerLeft, error)) return true;
    if (stop.load()) return stopped();
    if (error->empty()) *error = "The tiller's boot loader did not appear" +
                                 (target->busPosition.empty() ? std::string() : " at port " + target->busPosition) + ".";
    return false;
}
