#include "testing/usbsim/bootloader.h"

#include <algorithm>
#include <cstdlib>

using std::chrono::milliseconds;

enum DfuRequest : uint8_t { DFU_DETACH = 0, DFU_DNLOAD, DFU_UPLOAD, DFU_GETSTATUS, DFU_CLRSTATUS, DFU_GETSTATE, DFU_ABORT };

static constexpr uint32_t maxFlashBytes = 64u << 20;

static bool fail(std::string* error, const std::string& message) {
    if (error) *error = message;
    return false;
}

// "@name/0xADDR/NN*SSSuf,NN*SSSuf/0xADDR/..." with u a unit (space, B, K or M)
// and f the DfuSe type letter a..g.
bool parseMemoryLayout(const std::string& text, MemoryLayout& out, std::string* error) {
    out = MemoryLayout{};
    if (text.empty() || text[0] != '@') return fail(error, "memory layout \"" + text + "\" does not start with @");
    size_t slash = text.find('/');
    if (slash == std::string::npos) return fail(error, "memory layout \"" + text + "\" has no address");
    out.name = text.substr(1, slash - 1);
    while (!out.name.empty() && out.name.back() == ' ') out.name.pop_back();
    size_t at = slash + 1;
    while (at < text.size()) {
        size_t end = text.find('/', at);
        if (end == std::string::npos) return fail(error, "memory layout \"" + text + "\": address without sectors");
        std::string addressText = text.substr(at, end - at);
        char* stop = nullptr;
        unsigned long long address = std::strtoull(addressText.c_str(), &stop, 0);
        if (addressText.empty() || *stop || address > 0xFFFFFFFFull)
            return fail(error, "memory layout \"" + text + "\": bad address \"" + addressText + "\"");
        at = end + 1;
        end = text.find('/', at);
        std::string groups = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        size_t g = 0;
        while (g < groups.size()) {
            size_t comma = groups.find(',', g);
            std::string group = groups.substr(g, comma == std::string::npos ? std::string::npos : comma - g);
            g = comma == std::string::npos ? groups.size() : comma + 1;
            unsigned long count = std::strtoul(group.c_str(), &stop, 10);
            if (stop == group.c_str() || *stop != '*')
                return fail(error, "memory layout \"" + text + "\": bad sector group \"" + group + "\"");
            const char* sizeText = stop + 1;
            unsigned long size = std::strtoul(sizeText, &stop, 10);
            if (stop == sizeText) return fail(error, "memory layout \"" + text + "\": bad sector size in \"" + group + "\"");
            if (*stop == 'K') size *= 1024, ++stop;
            else if (*stop == 'M') size *= 1024 * 1024, ++stop;
            else if (*stop == ' ' || *stop == 'B') ++stop;
            if (*stop < 'a' || *stop > 'g' || stop[1] != 0 || count == 0 || size == 0)
                return fail(error, "memory layout \"" + text + "\": bad sector type in \"" + group + "\"");
            MemorySegment segment;
            segment.start = uint32_t(address);
            segment.pageSize = uint32_t(size);
            segment.pages = uint32_t(count);
            segment.flags = *stop;
            unsigned long long next = address + (unsigned long long)count * size;
            if (next > 0x100000000ull) return fail(error, "memory layout \"" + text + "\" runs past 4 GiB");
            out.segments.push_back(segment);
            address = next;
        }
    }
    if (out.segments.empty()) return fail(error, "memory layout \"" + text + "\" has no sectors");
    return true;
}

static uint32_t segmentEnd(const MemorySegment& s) { return s.start + s.pageSize * s.pages; }
static bool readable(const MemorySegment& s) { return (s.flags - 'a' + 1) & 1; }
static bool erasable(const MemorySegment& s) { return (s.flags - 'a' + 1) & 2; }
static bool writeable(const MemorySegment& s) { return (s.flags - 'a' + 1) & 4; }

bool bootLoaderCreate(BootLoaderModel& boot, const UsbsimBootLoaderOptions& options, std::string* error) {
    boot = BootLoaderModel{};
    boot.options = options;
    if (options.layouts.empty()) return fail(error, "a boot loader needs at least one memory layout");
    if (options.layouts.size() > 8) return fail(error, "a boot loader takes at most 8 memory layouts");
    for (const auto& text : options.layouts) {
        MemoryLayout layout;
        if (!parseMemoryLayout(text, layout, error)) return false;
        boot.layouts.push_back(layout);
    }
    // Storage backs the contiguous run of sectors at the start of the first layout.
    const auto& segments = boot.layouts[0].segments;
    boot.flashBase = segments[0].start;
    uint64_t end = segmentEnd(segments[0]);
    for (size_t i = 1; i < segments.size() && segments[i].start == end; ++i) end = segmentEnd(segments[i]);
    if (end - boot.flashBase > maxFlashBytes) return fail(error, "the flash of the memory layout is larger than 64 MiB");
    boot.flash.assign(size_t(end - boot.flashBase), options.flashFill);
    bootLoaderRestart(boot);
    return true;
}

void bootLoaderRestart(BootLoaderModel& boot) {
    boot.state = dfuIDLE;
    boot.status = statusOK;
    boot.alt = 0;
    boot.addressPointer = boot.flashBase;
    boot.blockPending = false;
    boot.blockData.clear();
    boot.busyUntil = SteadyTime::min();
    boot.resetAt = SteadyTime::max();
    boot.manifestStarted = false;
}

DeviceDescriptors bootLoaderDescriptors(const BootLoaderModel& boot) {
    const UsbsimBootLoaderOptions& o = boot.options;
    DeviceDescriptors d;
    d.device = deviceDescriptor(0x0483, 0xDF11, 0x2200);

    auto& c = d.config;
    put8(c, 9); put8(c, 2); put16(c, 0); put8(c, 0); put8(c, 1); put8(c, 0); put8(c, 0xC0); put8(c, 50);
    for (size_t alt = 0; alt < o.layouts.size(); ++alt) {
        put8(c, 9); put8(c, 4); put8(c, 0); put8(c, unsigned(alt)); put8(c, 0);
        put8(c, 0xFE); put8(c, 1); put8(c, 2); put8(c, unsigned(4 + alt));
    }
    auto& f = d.dfuFunctional;
    if (o.functional != UsbsimFunctional::missing) {
        uint8_t type = o.functional == UsbsimFunctional::foreign ? 0x22 : 0x21;
        put8(f, 9); put8(f, type); put8(f, o.attributes); put16(f, o.detachTimeout); put16(f, o.transferSize); put16(f, o.dfuVersion);
        if (o.functional == UsbsimFunctional::shortened) f.resize(6), f[0] = 6;
    }
    c.insert(c.end(), f.begin(), f.end());
    finishConfig(c);
    d.strings = {"STMicroelectronics", "STM32  BOOTLOADER", o.serial};
    for (const auto& layout : o.layouts) d.strings.push_back(layout);
    return d;
}

SteadyTime bootLoaderBusyUntil(const BootLoaderModel& boot) {
    if (boot.options.staysBusy || boot.state != dfuDNBUSY || boot.options.busyMode != UsbsimBusyMode::hold)
        return SteadyTime::min();
    return boot.busyUntil;
}

bool bootLoaderSelectAlt(BootLoaderModel& boot, uint8_t alt) {
    if (alt >= boot.layouts.size()) return false;
    boot.alt = alt;
    return true;
}

// The segment of the selected alternate setting holding `address`, or null.
static const MemorySegment* segmentAt(const BootLoaderModel& boot, uint32_t address) {
    for (const auto& s : boot.layouts[boot.alt].segments)
        if (address >= s.start && address < segmentEnd(s)) return &s;
    return nullptr;
}

static bool inStorage(const BootLoaderModel& boot, uint32_t address, uint32_t length) {
    return address >= boot.flashBase && uint64_t(address) + length <= boot.flashBase + uint64_t(boot.flash.size());
}

static void erase(BootLoaderModel& boot, uint32_t start, uint32_t length) {
    std::fill_n(boot.flash.begin() + (start - boot.flashBase), length, uint8_t(0xFF));
}

static void setError(BootLoaderModel& boot, uint8_t status) {
    boot.state = dfuERROR;
    boot.status = status;
}

static void runCommand(BootLoaderModel& boot, const std::vector<uint8_t>& data) {
    uint32_t address = 0;
    if (data.size() == 5) address = uint32_t(data[1] | data[2] << 8 | data[3] << 16 | uint32_t(data[4]) << 24);
    if (data.size() == 5 && data[0] == 0x21) {
        if (!segmentAt(boot, address)) return setError(boot, errTARGET);
        boot.addressPointer = address;
    } else if (data.size() == 1 && data[0] == 0x41) {
        for (const auto& s : boot.layouts[boot.alt].segments)
            if (erasable(s) && inStorage(boot, s.start, s.pageSize * s.pages)) erase(boot, s.start, s.pageSize * s.pages);
    } else if (data.size() == 5 && data[0] == 0x41) {
        const MemorySegment* s = segmentAt(boot, address);
        if (!s || !erasable(*s)) return setError(boot, errTARGET);
        uint32_t page = s->start + (address - s->start) / s->pageSize * s->pageSize;
        if (!inStorage(boot, page, s->pageSize)) return setError(boot, errTARGET);
        erase(boot, page, s->pageSize);
    } else if (data.size() == 1 && data[0] == 0x92) {
        // Read unprotect: nothing is protected here.
    } else {
        return setError(boot, errUNKNOWN);
    }
    boot.state = dfuDNLOAD_IDLE;
}

static void writeBlock(BootLoaderModel& boot) {
    uint64_t start = boot.addressPointer + uint64_t(boot.block - 2) * boot.options.transferSize;
    uint32_t length = uint32_t(boot.blockData.size());
    if (start > 0xFFFFFFFFull || !inStorage(boot, uint32_t(start), length)) return setError(boot, errADDRESS);
    for (uint32_t at = 0; at < length; at += 1) {
        const MemorySegment* s = segmentAt(boot, uint32_t(start + at));
        if (!s || !writeable(*s)) return setError(boot, errADDRESS);
    }
    // Flash bits only go from 1 to 0: writing over unerased flash garbles it.
    for (uint32_t at = 0; at < length; ++at) boot.flash[size_t(start - boot.flashBase + at)] &= boot.blockData[at];
    boot.state = boot.options.afterWriteState >= 0 ? uint8_t(boot.options.afterWriteState) : uint8_t(dfuDNLOAD_IDLE);
}

static void finishDownload(BootLoaderModel& boot) {
    boot.blockPending = false;
    if (boot.block == 0) runCommand(boot, boot.blockData);
    else writeBlock(boot);
    if (boot.state != dfuERROR) boot.status = statusOK;
}

static ControlReply stallInto(BootLoaderModel& boot) {
    // Outside manifestation a request the state does not take stalls and leaves the device in dfuERROR.
    if (boot.state != dfuMANIFEST && boot.state != dfuMANIFEST_WAIT_RESET) {
        boot.state = dfuERROR;
        if (boot.status == statusOK) boot.status = errSTALLEDPKT;
    }
    ControlReply reply;
    reply.stall = true;
    return reply;
}

static ControlReply statusReply(const BootLoaderModel& boot, uint32_t pollMs) {
    ControlReply reply;
    reply.data = {boot.status, uint8_t(pollMs), uint8_t(pollMs >> 8), uint8_t(pollMs >> 16), boot.state, 0};
    if (boot.options.shortStatus >= 0 && boot.options.shortStatus < 6) reply.data.resize(size_t(boot.options.shortStatus));
    return reply;
}

static ControlReply getStatus(BootLoaderModel& boot, SteadyTime now) {
    bool tolerant = boot.options.attributes & 0x04;
    uint32_t poll = 0;
    switch (boot.state) {
    case dfuDNLOAD_SYNC:
        if (boot.blockPending) {
            bool erase = boot.block == 0 && !boot.blockData.empty() && boot.blockData[0] == 0x41;
            // A real erase may take far longer than the poll time the device reports.
            uint32_t busyMs = erase && boot.options.eraseMs ? boot.options.eraseMs : boot.options.pollMs;
            boot.state = dfuDNBUSY;
            boot.busyUntil = now + milliseconds(busyMs);
            poll = boot.options.pollMs;
        } else {
            boot.state = dfuDNLOAD_IDLE;
        }
        break;
    case dfuDNBUSY:
        if (boot.options.staysBusy || now < boot.busyUntil) {
            poll = boot.options.pollMs;
        } else {
            finishDownload(boot);
        }
        break;
    case dfuMANIFEST_SYNC:
        boot.state = dfuMANIFEST;
        poll = boot.options.manifestMs;
        boot.manifestStarted = true;
        if (!tolerant) boot.resetAt = now + milliseconds(boot.options.manifestMs);
        break;
    case dfuMANIFEST:
        if (tolerant) boot.state = dfuIDLE;
        break;
    default:
        break;
    }
    ControlReply reply = statusReply(boot, poll);
    if (boot.statusFaultAt > 0 && --boot.statusFaultAt == 0 && !reply.data.empty()) reply.data[0] = boot.statusFault;
    return reply;
}

ControlReply bootLoaderClassRequest(BootLoaderModel& boot, const SetupPacket& setup, const std::vector<uint8_t>& out,
                                    SteadyTime now) {
    ControlReply reply;
    bool toDfuInterface = (setup.requestType & 0x7F) == 0x21 && (setup.index & 0xFF) == 0;
    if (!toDfuInterface) {
        reply.stall = true;
        return reply;
    }
    bool in = setup.requestType & 0x80;
    uint8_t s = boot.state;
    bool busy = s == dfuDNBUSY && now < boot.busyUntil;
    if (busy && boot.options.busyMode == UsbsimBusyMode::stall) {
        reply.stall = true;  // the state stays as it is
        return reply;
    }
    switch (setup.request) {
    case DFU_DNLOAD:
        if (in || (s != dfuIDLE && s != dfuDNLOAD_IDLE)) return stallInto(boot);
        if (setup.length == 0) {
            boot.state = boot.options.endsBusy ? dfuDNBUSY : dfuMANIFEST_SYNC;
            if (boot.options.endsBusy) boot.busyUntil = SteadyTime::max();
            return reply;
        }
        if (!(boot.options.attributes & 0x01) || setup.length > boot.options.transferSize || setup.value == 1)
            return stallInto(boot);
        boot.blockPending = true;
        boot.block = setup.value;
        boot.blockData = out;
        boot.state = dfuDNLOAD_SYNC;
        return reply;
    case DFU_UPLOAD: {
        if (!in || (s != dfuIDLE && s != dfuUPLOAD_IDLE) || !(boot.options.attributes & 0x02) || setup.value == 1)
            return stallInto(boot);
        if (setup.value == 0) {
            reply.data = {0x00, 0x21, 0x41, 0x92};
            boot.state = dfuUPLOAD_IDLE;
            return reply;
        }
        if (boot.options.readProtected) {
            boot.status = errTARGET;
            return stallInto(boot);
        }
        uint64_t start = boot.addressPointer + uint64_t(setup.value - 2) * boot.options.transferSize;
        if (start > 0xFFFFFFFFull || !inStorage(boot, uint32_t(start), 1)) return stallInto(boot);
        const MemorySegment* segment = segmentAt(boot, uint32_t(start));
        if (!segment || !readable(*segment)) return stallInto(boot);
        size_t offset = size_t(start - boot.flashBase);
        size_t n = std::min<size_t>(setup.length, boot.flash.size() - offset);
        reply.data.assign(boot.flash.begin() + offset, boot.flash.begin() + offset + n);
        boot.state = n < setup.length ? dfuIDLE : dfuUPLOAD_IDLE;
        return reply;
    }
    case DFU_GETSTATUS:
        if (!in) return stallInto(boot);
        return getStatus(boot, now);
    case DFU_CLRSTATUS:
        if (in || s != dfuERROR) return stallInto(boot);
        boot.state = dfuIDLE;
        boot.status = statusOK;
        return reply;
    case DFU_GETSTATE:
        if (!in) return stallInto(boot);
        reply.data = {s};
        return reply;
    case DFU_ABORT:
        if (in || !(s == dfuIDLE || s == dfuDNLOAD_SYNC || s == dfuDNLOAD_IDLE || s == dfuMANIFEST_SYNC || s == dfuUPLOAD_IDLE))
            return stallInto(boot);
        boot.blockPending = false;
        boot.state = dfuIDLE;
        return reply;
    default:
        return stallInto(boot);
    }
}
