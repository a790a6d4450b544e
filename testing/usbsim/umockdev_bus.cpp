// The bus shown to the real libusb and hidapi through a umockdev testbed:
// the testbed, and the mirror thread that follows the bus and is the only
// one that changes the testbed. The nodes' handlers are in umockdev_usbfs.cpp
// and umockdev_hidraw.cpp; the records they share in umockdev_nodes.h.
#include "testing/usbsim/umockdev_bus.h"

#include "testing/usbsim/umockdev_nodes.h"

#include <libusb-1.0/libusb.h>
#include <linux/hidraw.h>
#include <linux/usbdevice_fs.h>
#include <umockdev.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

using std::chrono::milliseconds;
using namespace umock;

// Both are read anew on each look at the bus and each sysfs name, so a change affects what later
// cycles show.
extern std::atomic<bool> usbsimUsbUnavailable;  // control.cpp
extern std::atomic<bool> usbsimNoPortNumbers;   // control.cpp


// Guards the node lists and node fields shared between the mirror thread and the node handlers.
std::mutex umock::mirrorMutex;

namespace {

constexpr int busNumber = 1;

// The sysfs name of a device. libusb reads its port from the name ("1-3" is
// port 3 of bus 1); a name starting with "usb" gives it none, as a system
// that reports no positions.
static std::string sysfsName(const Attachment& a) {
    if (usbsimNoPortNumbers.load()) return "usbnp" + std::to_string(a.port);
    return std::to_string(busNumber) + "-" + std::to_string(a.port);
}
constexpr unsigned hidrawMajor = 244;
// Pause between mirror cycles; umockBusSync waits for two cycles, so a sync takes at least this
// much.
constexpr auto mirrorStep = milliseconds(1);

UMockdevTestbed* testbed = nullptr;  // written by start and stop only
std::string rootDir;
std::vector<std::unique_ptr<UsbNode>> usbNodes;  // kept until stop: handlers point at them
std::vector<std::unique_ptr<HidNode>> hidNodes;
std::map<std::string, UMockdevIoctlBase*> attachedHandlers;  // device node -> handler (mirror thread)
// Counts up for every hid device added and is never reset, so each hid name gets a new suffix,
// e.g. the third one ends in .0003.
int hidSequence = 0;

std::thread mirrorThread;
std::atomic<bool> mirrorRunning{false};
std::mutex cycleMutex;
std::condition_variable cycleDone;
uint64_t cyclesCompleted = 0;  // guarded by cycleMutex; written by the mirror thread

// Zero-padded to three digits as in usbfs paths, e.g. 1 gives "001".
std::string threeDigits(int value) {
    char text[8];
    std::snprintf(text, sizeof text, "%03d", value);
    return text;
}

// Lowercase, padded to four digits, e.g. 0xabc gives "0abc"; hex4 below is the uppercase form used
// in hid names.
std::string hexLower(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04x", value);
    return text;
}

std::string hexByte(unsigned value) {
    char text[4];
    std::snprintf(text, sizeof text, "%02x", value & 0xFF);
    return text;
}

std::string hex4(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", value);
    return text;
}

// ---- the mirror: testbed entries for what is on the bus ----

struct Seen {
    // Nodes are matched to a device by comparing this pointer, never by address or port.
    std::shared_ptr<Attachment> attachment;
    bool descriptorsReadable = true;
    bool permitted = true;
    int configuration = 0;
    int hidrawMinor = -1;  // -1 when no hidraw node should exist
};

std::vector<Seen> lookAtBus() {
    // The bus lock is held only while this snapshot is taken; all testbed work happens later
    // without it.
    auto lock = busLock();
    std::vector<Seen> seen;
    // As on a machine without a USB file system: nothing to show.
    if (usbsimUsbUnavailable.load()) return seen;
    for (auto& a : busAttachedLocked()) {
        Seen s;
        s.attachment = a;
        s.descriptorsReadable = busDescriptorsReadableLocked(*a);
        s.permitted = busPermittedLocked(*a);
        s.configuration = a->configuration;
        // A hidraw minor is recorded only for a tiller whose interface 0 is bound to the kernel
        // and has a minor of 0 or more.
        if (a->kind == UsbsimKind::tiller && a->kernelBound[0] && a->hidrawMinor >= 0) s.hidrawMinor = a->hidrawMinor;
        seen.push_back(s);
    }
    return seen;
}

gchar* addDevice(const char* subsystem, const std::string& name, const std::string& parent,
                 const std::vector<std::string>& attributes, const std::vector<std::string>& properties) {
    // The name/value pointers borrow from the caller's strings, which outlive the call; both
    // arrays end in nullptr. The returned sys path is freed by the callers with g_free.
    std::vector<gchar*> attrs, props;
    for (const auto& s : attributes) attrs.push_back(const_cast<gchar*>(s.c_str()));
    for (const auto& s : properties) props.push_back(const_cast<gchar*>(s.c_str()));
    attrs.push_back(nullptr);
    props.push_back(nullptr);
    return umockdev_testbed_add_devicev(testbed, subsystem, name.c_str(), parent.empty() ? nullptr : parent.c_str(),
                                        attrs.data(), props.data());
}

// A handler for a device node; one that an earlier device left on the same node goes first.
void attachHandler(const std::string& devNode, UMockdevIoctlBase* handler) {
    auto old = attachedHandlers.find(devNode);
    if (old != attachedHandlers.end()) {
        umockdev_testbed_detach_ioctl(testbed, devNode.c_str(), nullptr);
        attachedHandlers.erase(old);
    }
    GError* error = nullptr;
    // On failure the map keeps no entry for the node, so the next device there attaches without a
    // detach first.
    if (!umockdev_testbed_attach_ioctl(testbed, devNode.c_str(), handler, &error)) {
        std::fprintf(stderr, "usbsim: cannot emulate %s: %s\n", devNode.c_str(), error ? error->message : "?");
        if (error) g_error_free(error);
        return;
    }
    attachedHandlers[devNode] = handler;
}

// umockdev's record of which device owns a node (dev/.node/bus_usb_001_002).
std::string devNodeRecord(const std::string& devNode) {
    // Expects devNode to start with /dev/; the rest has its slashes turned into underscores.
    std::string name = devNode.substr(std::strlen("/dev/"));
    std::replace(name.begin(), name.end(), '/', '_');
    return rootDir + "/dev/.node/" + name;
}

void addUsbNode(const Seen& seen) {
    const Attachment& a = *seen.attachment;
    auto node = std::make_unique<UsbNode>();
    node->attachment = seen.attachment;
    // The node path comes from bus 1 and the device address, e.g. address 5 gives
    // /dev/bus/usb/001/005; under rootDir the same path is a FIFO.
    std::string bus = threeDigits(busNumber), dev = threeDigits(a.address);
    node->devNode = "/dev/bus/usb/" + bus + "/" + dev;
    node->fifoPath = rootDir + node->devNode;
    g_mkdir_with_parents((rootDir + "/dev/bus/usb/" + bus).c_str(), 0755);
    // A FIFO left by an earlier device at the same address is removed first. If mkfifo fails the
    // open is skipped and the node is still listed.
    unlink(node->fifoPath.c_str());
    // Opened read-write and non-blocking, so the open returns at once even with no other end.
    if (mkfifo(node->fifoPath.c_str(), 0666) == 0) node->fifo = open(node->fifoPath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    node->configurationShown = seen.configuration;
    node->descriptorsReadable = seen.descriptorsReadable;
    UsbNode* raw = node.get();
    {
        // The node is listed under mirrorMutex before its handler exists; raw stays valid because
        // usbNodes owns the node until umockBusStop.
        std::lock_guard lock(mirrorMutex);
        syncFifoLocked(*raw);
        usbNodes.push_back(std::move(node));
    }
    raw->handler = umockdev_ioctl_base_new();
    // The callbacks get the raw node pointer as user data, which is why nodes are never freed
    // while the testbed runs.
    g_signal_connect(raw->handler, "handle-ioctl", G_CALLBACK(onUsbIoctl), raw);
    g_signal_connect(raw->handler, "client-connected", G_CALLBACK(onUsbClientConnected), raw);
    attachHandler(raw->devNode, raw->handler);

    const auto& d = a.descriptors.device;
    std::string name = sysfsName(a);
    char ids[64];
    // Vendor, product and release from descriptor offsets 8, 10 and 12, in unpadded hex, e.g.
    // 1234/5678/100.
    std::snprintf(ids, sizeof ids, "%x/%x/%x", word(d, 8), word(d, 10), word(d, 12));
    // Both lists are flat name, value pairs read two at a time below, so each must have an even
    // count. A configuration of 0 shows as an empty bConfigurationValue.
    std::vector<std::string> attributes = {
        "busnum", std::to_string(busNumber), "devnum", std::to_string(a.address),
        "devpath", std::to_string(a.port), "speed", "12",
        "bConfigurationValue", seen.configuration ? std::to_string(seen.configuration) : "",
        "bNumConfigurations", "1", "bNumInterfaces", std::to_string(a.config.interfaces.size()),
        "bDeviceClass", "00", "idVendor", hexLower(word(d, 8)), "idProduct", hexLower(word(d, 10)),
        "bcdDevice", hexLower(word(d, 12)), "manufacturer", stringAt(a, 0), "product", stringAt(a, 1),
        "serial", stringAt(a, 2)};
    std::vector<std::string> properties = {
        "SUBSYSTEM", "usb", "DEVNAME", raw->devNode, "DEVTYPE", "usb_device", "DRIVER", "usb", "BUSNUM", bus,
        "DEVNUM", dev, "PRODUCT", ids, "TYPE", "0/0/0"};
    // One description with the raw descriptors in it: libusb reads them as soon
    // as the add event arrives, so they must be there before it is sent.
    std::vector<uint8_t> descriptors;
    // With unreadable descriptors the H line carries no bytes.
    if (seen.descriptorsReadable) {
        descriptors = d;
        descriptors.insert(descriptors.end(), a.descriptors.config.begin(), a.descriptors.config.end());
    }
    // The description text has a P line for the path, E lines for properties, A lines for
    // attributes (each value ending in an escaped newline) and an H line with the descriptors as
    // hex.
    std::string text = "P: /devices/" + name + "\n";
    for (size_t i = 0; i < properties.size(); i += 2) text += "E: " + properties[i] + "=" + properties[i + 1] + "\n";
    for (size_t i = 0; i < attributes.size(); i += 2) text += "A: " + attributes[i] + "=" + attributes[i + 1] + "\\n\n";
    text += "H: descriptors=";
    for (uint8_t byte : descriptors) text += hexByte(byte);
    text += "\n";
    // An earlier device on the same node may have left its record behind.
    std::string record = devNodeRecord(raw->devNode);
    unlink(record.c_str());
    GError* error = nullptr;
    // On failure sysPath stays empty. removeUsbNode then sends no event and removes nothing, and
    // mirrorOnce skips configuration changes for the node.
    if (!umockdev_testbed_add_from_string(testbed, text.c_str(), &error)) {
        std::fprintf(stderr, "usbsim: cannot add %s: %s\n", name.c_str(), error ? error->message : "?");
        if (error) g_error_free(error);
        return;
    }
    std::string sysPathText = "/sys/devices/" + name;
    const gchar* sysPath = sysPathText.c_str();
    // Each interface becomes a child entry built from its first alternate setting, e.g. interface
    // 0 on port 3 is named 1-3:1.0.
    for (const auto& group : a.config.interfaces) {
        const AltInfo& alt = group.front();
        char number[8], klass[8];
        std::snprintf(number, sizeof number, "%02x", alt.number);
        std::snprintf(klass, sizeof klass, "%02x", alt.interfaceClass);
        std::string interfaceName = name + ":1." + std::to_string(alt.number);
        char interfaceIds[32];
        std::snprintf(interfaceIds, sizeof interfaceIds, "%u/%u/%u", alt.interfaceClass, alt.interfaceSubClass,
                      alt.interfaceProtocol);
        gchar* interfacePath = addDevice("usb", interfaceName, sysPath,
                                         {"bInterfaceNumber", number, "bInterfaceClass", klass, "bAlternateSetting", " 0"},
                                         {"DEVTYPE", "usb_interface", "INTERFACE", interfaceIds, "PRODUCT", ids});
        g_free(interfacePath);
    }
    // sysPath is set last, after the interfaces exist, so configuration updates and hid parents
    // only see a fully added device.
    std::lock_guard lock(mirrorMutex);
    raw->sysPath = sysPathText;
}

// umockdev 0.17 leaves the bus and class links of a removed device behind,
// and refuses to add a device of the same name again while they are there.
void removeDanglingLinks() {
    // stat follows the link, so a link whose target is gone fails it and is unlinked; live links
    // and missing folders are left alone.
    for (const char* folder : {"/sys/bus/usb/devices", "/sys/bus/hid/devices", "/sys/class/hidraw", "/sys/class/usb", "/sys/dev/char"}) {
        std::string path = rootDir + folder;
        GDir* dir = g_dir_open(path.c_str(), 0, nullptr);
        if (!dir) continue;
        while (const gchar* name = g_dir_read_name(dir)) {
            std::string link = path + "/" + name;
            struct stat target;
            if (stat(link.c_str(), &target) != 0) unlink(link.c_str());
        }
        g_dir_close(dir);
    }
}

void removeUsbNode(UsbNode& node) {
    std::string sysPath;
    {
        std::lock_guard lock(mirrorMutex);
        // Marked gone under the lock so handlers stop serving it; the node object itself stays in
        // usbNodes until umockBusStop.
        node.gone = true;
        syncFifoLocked(node);
        sysPath = node.sysPath;
    }
    // umockdev 0.17 sends no event when it removes a device: libusb learns of
    // the departure from this one, sent while the device's properties are there.
    if (!sysPath.empty()) {
        umockdev_testbed_uevent(testbed, sysPath.c_str(), "remove");
        umockdev_testbed_remove_device(testbed, sysPath.c_str());
    }
    // The FIFO goes after the testbed entry; removeDanglingLinks then clears the links the removal
    // left.
    unlink(node.fifoPath.c_str());
    removeDanglingLinks();
}

void addHidNode(const Seen& seen) {
    const Attachment& a = *seen.attachment;
    auto node = std::make_unique<HidNode>();
    node->attachment = seen.attachment;
    node->minor = seen.hidrawMinor;
    node->devNode = "/dev/hidraw" + std::to_string(seen.hidrawMinor);
    // A pseudo terminal stands in for the hidraw node: ringLocked writes doorbell bytes on the
    // master, and the node symlink points at the slave. If setup fails the node is dropped
    // unlisted, so the next cycle tries again.
    node->master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (node->master < 0 || grantpt(node->master) != 0 || unlockpt(node->master) != 0) {
        std::fprintf(stderr, "usbsim: no pseudo terminal for %s: %s\n", node->devNode.c_str(), std::strerror(errno));
        if (node->master >= 0) close(node->master);
        return;
    }
    std::string slavePath = ptsname(node->master);
    node->slavePath = slavePath;
    node->slave = open(slavePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    // Raw mode lets each doorbell byte through at once, with no line buffering or echo.
    termios raw{};
    if (node->slave >= 0 && tcgetattr(node->slave, &raw) == 0) {
        cfmakeraw(&raw);
        tcsetattr(node->slave, TCSANOW, &raw);
    }
    std::string link = rootDir + node->devNode;
    g_mkdir_with_parents((rootDir + "/dev").c_str(), 0755);
    unlink(link.c_str());
    if (symlink(slavePath.c_str(), link.c_str()) != 0)
        std::fprintf(stderr, "usbsim: cannot make %s: %s\n", link.c_str(), std::strerror(errno));
    HidNode* rawNode = node.get();
    std::string parent;
    {
        std::lock_guard lock(mirrorMutex);
        hidNodes.push_back(std::move(node));
        // The parent is the sys path of the device's live USB node. It stays empty when that node
        // never got one.
        for (auto& usb : usbNodes)
            if (usb->attachment == seen.attachment && !usb->gone) parent = usb->sysPath;
    }
    rawNode->handler = umockdev_ioctl_base_new();
    g_signal_connect(rawNode->handler, "handle-ioctl", G_CALLBACK(onHidIoctl), rawNode);
    g_signal_connect(rawNode->handler, "handle-read", G_CALLBACK(onHidRead), rawNode);
    g_signal_connect(rawNode->handler, "handle-write", G_CALLBACK(onHidWrite), rawNode);
    g_signal_connect(rawNode->handler, "client-connected", G_CALLBACK(onHidClientConnected), rawNode);
    attachHandler(rawNode->devNode, rawNode->handler);

    const auto& d = a.descriptors.device;
    std::string interfacePath = parent + "/" + sysfsName(a) + ":1.0";
    // Uppercase hex vendor and product, then the sequence number, e.g. the first hid device ends
    // in .0001.
    std::string hidName = "0003:" + hex4(word(d, 8)) + ":" + hex4(word(d, 10)) + "." + hex4(unsigned(++hidSequence));
    char hidId[40];
    std::snprintf(hidId, sizeof hidId, "0003:%08X:%08X", word(d, 8), word(d, 10));
    // Clears a node record left by an earlier hidraw device with the same minor, as addUsbNode
    // does.
    unlink(devNodeRecord(rawNode->devNode).c_str());
    gchar* hidPath = addDevice("hid", hidName, interfacePath, {},
                               {"DRIVER", "hid-generic", "HID_ID", hidId, "HID_NAME", stringAt(a, 0) + " " + stringAt(a, 1),
                                "HID_PHYS", "usb-0000:00:14.0-" + std::to_string(a.port) + "/input0",
                                "HID_UNIQ", stringAt(a, 2)});
    std::vector<uint8_t> report = a.descriptors.hidReport;
    // Written as a binary attribute of the hid device, which is what the hidraw entry's device
    // link leads to.
    umockdev_testbed_set_attribute_binary(testbed, hidPath, "report_descriptor", report.data(), int(report.size()));
    gchar* rawPath = addDevice("hidraw", "hidraw" + std::to_string(seen.hidrawMinor), hidPath,
                               {"dev", std::to_string(hidrawMajor) + ":" + std::to_string(seen.hidrawMinor)},
                               {"DEVNAME", rawNode->devNode, "MAJOR", std::to_string(hidrawMajor),
                                "MINOR", std::to_string(seen.hidrawMinor)});
    // hidapi finds the report descriptor through the hidraw device's link to its HID parent.
    umockdev_testbed_set_attribute_link(testbed, rawPath, "device", "..");
    std::lock_guard lock(mirrorMutex);
    // Both paths are copied into std::string before g_free, under the lock that removeHidNode
    // reads them with.
    rawNode->rawSysPath = rawPath;
    g_free(rawPath);
    rawNode->hidSysPath = hidPath;
    g_free(hidPath);
}

void removeHidNode(HidNode& node) {
    std::string sysPath, rawPath;
    {
        std::lock_guard lock(mirrorMutex);
        node.gone = true;
        // Open files see a hang-up at once, before any report still waiting.
        if (node.master >= 0) close(node.master);
        node.master = -1;
        sysPath = node.hidSysPath;
        rawPath = node.rawSysPath;
    }
    // The hidraw child first: removing only its parent leaves its /sys/dev/char link behind.
    if (!rawPath.empty()) umockdev_testbed_remove_device(testbed, rawPath.c_str());
    if (!sysPath.empty()) umockdev_testbed_remove_device(testbed, sysPath.c_str());
    // Removes the symlink; the node object stays in hidNodes until umockBusStop.
    unlink((rootDir + node.devNode).c_str());
    removeDanglingLinks();
}

void mirrorOnce() {
    std::vector<Seen> seen = lookAtBus();
    // A device whose descriptors turned unreadable (or readable) is shown anew.
    auto present = [&](const std::shared_ptr<Attachment>& a, int minor, bool readable) {
        for (const auto& s : seen)
            if (s.attachment == a && s.descriptorsReadable == readable && (minor < -1 || s.hidrawMinor == minor))
                return true;
        return false;
    };
    std::vector<HidNode*> hidGone;
    std::vector<UsbNode*> usbGone;
    std::vector<Seen> usbNew, hidNew;
    std::vector<std::pair<std::string, int>> configurations;
    {
        std::lock_guard lock(mirrorMutex);
        // A hid node goes by the readability its device's live USB node shows; with no live USB
        // node it counts as readable.
        auto readableShown = [&](const std::shared_ptr<Attachment>& a) {
            for (auto& node : usbNodes)
                if (!node->gone && node->attachment == a) return node->descriptorsReadable;
            return true;
        };
        // Work is only chosen under the lock, because the add and remove functions take
        // mirrorMutex themselves and call into the testbed.
        for (auto& node : hidNodes)
            if (!node->gone && !present(node->attachment, node->minor, readableShown(node->attachment)))
                hidGone.push_back(node.get());
        for (auto& node : usbNodes)
            if (!node->gone && !present(node->attachment, -2, node->descriptorsReadable)) usbGone.push_back(node.get());
        for (const auto& s : seen) {
            bool haveUsb = false, haveHid = false;
            for (auto& node : usbNodes)
                if (!node->gone && node->attachment == s.attachment &&
                    node->descriptorsReadable == s.descriptorsReadable) {
                    haveUsb = true;
                    // Only a node with a sys path records the new configuration; the attribute is
                    // written after the lock is released.
                    if (node->configurationShown != s.configuration && !node->sysPath.empty()) {
                        node->configurationShown = s.configuration;
                        configurations.emplace_back(node->sysPath, s.configuration);
                    }
                }
            for (auto& node : hidNodes)
                if (!node->gone && node->attachment == s.attachment && node->minor == s.hidrawMinor &&
                    std::find(hidGone.begin(), hidGone.end(), node.get()) == hidGone.end())
                    haveHid = true;
            if (!haveUsb) usbNew.push_back(s);
            if (s.hidrawMinor >= 0 && !haveHid) hidNew.push_back(s);
        }
    }
    // Hid entries go before their USB parents. USB adds come before hid adds so a new hid device
    // finds its parent's sys path.
    for (HidNode* node : hidGone) removeHidNode(*node);
    for (UsbNode* node : usbGone) removeUsbNode(*node);
    for (const auto& s : usbNew) addUsbNode(s);
    for (const auto& s : hidNew) addHidNode(s);
    // A device this user may not open: its nodes lose their permissions (only
    // a user other than root then sees the refusal).
    {
        std::lock_guard lock(mirrorMutex);
        for (const auto& s : seen) {
            for (auto& node : usbNodes)
                if (!node->gone && node->attachment == s.attachment && node->permitted != s.permitted) {
                    node->permitted = s.permitted;
                    chmod(node->fifoPath.c_str(), s.permitted ? 0666 : 0);
                }
            for (auto& node : hidNodes)
                if (!node->gone && node->attachment == s.attachment && node->permitted != s.permitted) {
                    node->permitted = s.permitted;
                    chmod(node->slavePath.c_str(), s.permitted ? 0666 : 0);
                }
        }
    }
    for (const auto& [path, value] : configurations)
        umockdev_testbed_set_attribute(testbed, path.c_str(), "bConfigurationValue",
                                       value ? std::to_string(value).c_str() : "");
    std::lock_guard lock(mirrorMutex);
    // Every cycle tops up doorbells for each open hidraw client, so new reports on the bus wake
    // poll within about one step.
    for (auto& node : hidNodes)
        for (auto& [client, state] : node->clients) ringLocked(*node, *state);
}

void mirrorLoop() {
    while (mirrorRunning.load()) {
        mirrorOnce();
        {
            std::lock_guard lock(cycleMutex);
            // Counted under cycleMutex and announced to every umockBusSync waiter.
            ++cyclesCompleted;
        }
        cycleDone.notify_all();
        std::this_thread::sleep_for(mirrorStep);
    }
}

}  // namespace

// umockdev_in_mock_environment() answers from UMOCKDEV_DIR, which a testbed sets:
// whether the preload is loaded shows in the environment the process started with.
bool umockBusPreloaded() {
    const char* preload = std::getenv("LD_PRELOAD");
    return preload && std::strstr(preload, "umockdev-preload");
}

bool umockBusStart(std::string* error) {
    // A second start while a testbed exists returns true and changes nothing.
    if (testbed) return true;
    testbed = umockdev_testbed_new();
    if (!testbed) {
        if (error) *error = "umockdev cannot make a testbed";
        return false;
    }
    gchar* root = umockdev_testbed_get_root_dir(testbed);
    rootDir = root;
    g_free(root);
    mirrorRunning.store(true);
    mirrorThread = std::thread(mirrorLoop);
    // Returns only after two cycles, so devices already on the bus are in the testbed when start
    // succeeds.
    umockBusSync();
    return true;
}

void umockBusSync() {
    if (!mirrorRunning.load()) return;
    std::unique_lock lock(cycleMutex);
    // A cycle that started after this call has to finish: wait for two.
    uint64_t target = cyclesCompleted + 2;
    cycleDone.wait(lock, [&] { return cyclesCompleted >= target || !mirrorRunning.load(); });
}

void umockBusStop() {
    if (!testbed) return;
    mirrorRunning.store(false);
    // Joined before the nodes are touched, so no cycle runs during the teardown below.
    if (mirrorThread.joinable()) mirrorThread.join();
    {
        std::lock_guard lock(mirrorMutex);
        // USB nodes and their clients are marked gone and disconnected before waiting for the URB
        // workers.
        for (auto& node : usbNodes) {
            node->gone = true;
            for (auto& [client, state] : node->clients) state->connected = false;
        }
    }
    {
        waitForUrbWorkers();
    }
    for (auto& node : hidNodes)
        if (node->master >= 0) close(node->master);
    for (auto& node : usbNodes)
        if (node->fifo >= 0) close(node->fifo);
    g_object_unref(testbed);
    testbed = nullptr;
}
