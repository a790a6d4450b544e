// X-Plane's datagrams, against bytes written out by hand from the published
// layout: subscription requests, their replies, the beacon.
#include "xplane/xplane_wire.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes text(const std::string& characters) { return Bytes(characters.begin(), characters.end()); }

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct RequestCase {
    const char* name;
    std::string path;
    int32_t frequency;
    int32_t index;
    Bytes head;  // the 13 bytes before the path
};

TEST(RrefRequest, IsTagFrequencyIndexAndPathPaddedTo413Bytes) {
    const RequestCase cases[] = {
        {"ICAO character", "sim/aircraft/view/acf_ICAO[0]", 2, 1,
         {'R', 'R', 'E', 'F', 0, 0x02, 0, 0, 0, 0x01, 0, 0, 0}},
        {"cancel, large index", "AirbusFBW/PanelBrightnessLevel", 0, 0x01020304,
         {'R', 'R', 'E', 'F', 0, 0, 0, 0, 0, 0x04, 0x03, 0x02, 0x01}},
        {"negative frequency is sent as it is", "a", -1, 7,
         {'R', 'R', 'E', 'F', 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x07, 0, 0, 0}},
        {"longest path", std::string(399, 'x'), 10, 2, {'R', 'R', 'E', 'F', 0, 0x0A, 0, 0, 0, 0x02, 0, 0, 0}},
    };
    for (const RequestCase& c : cases) {
        SCOPED_TRACE(c.name);
        RrefRequest request;
        std::string error;
        ASSERT_TRUE(encodeRrefRequest(c.path, c.frequency, c.index, &request, &error)) << error;
        Bytes expected = c.head + text(c.path);
        expected.resize(413, 0);
        EXPECT_EQ(Bytes(request.begin(), request.end()), expected);
        EXPECT_EQ(request.back(), 0) << "the path field ends with a NUL";
    }
}

TEST(RrefRequest, RefusesPathsThatCannotBeSent) {
    const struct {
        std::string path;
        const char* reason;
    } cases[] = {
        {"", "empty"},
        {std::string(400, 'x'), "longer than 399"},
        {std::string("sim/a\0b", 7), "NUL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        RrefRequest request;
        request.fill(0xAA);
        std::string error;
        EXPECT_FALSE(encodeRrefRequest(c.path, 1, 1, &request, &error));
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
}

struct ReplyCase {
    const char* name;
    Bytes datagram;
    bool decodes;
    std::vector<std::pair<int32_t, float>> values;
};

TEST(RrefReply, TakesWholePairsAfterTheFiveByteHeader) {
    const Bytes pairOf7Half = {0x07, 0, 0, 0, 0x00, 0x00, 0x00, 0x3F};       // 7, 0.5
    const Bytes pairOfMinus1One = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0x80, 0x3F};  // -1, 1.0
    const ReplyCase cases[] = {
        {"comma after the tag", text("RREF,") + pairOf7Half, true, {{7, 0.5f}}},
        {"NUL after the tag", text("RREF") + Bytes{0} + pairOf7Half + pairOfMinus1One, true, {{7, 0.5f}, {-1, 1.0f}}},
        {"any fifth byte", text("RREFx") + pairOf7Half, true, {{7, 0.5f}}},
        {"header alone", text("RREF,"), true, {}},
        {"tag alone", text("RREF"), false, {}},
        {"another tag", text("RREQ,") + pairOf7Half, false, {}},
        {"lower case tag", text("rref,") + pairOf7Half, false, {}},
        {"pair cut short", text("RREF,") + Bytes(pairOf7Half.begin(), pairOf7Half.end() - 1), false, {}},
        {"a pair and a byte", text("RREF,") + pairOf7Half + Bytes{0}, false, {}},
        {"empty", {}, false, {}},
    };
    for (const ReplyCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<RrefValue> values = {{99, 9.0f}};
        ASSERT_EQ(decodeRrefReply(c.datagram.data(), c.datagram.size(), &values), c.decodes);
        if (!c.decodes) {
            ASSERT_EQ(values.size(), 1u) << "a refused reply leaves the values alone";
            continue;
        }
        ASSERT_EQ(values.size(), c.values.size());
        for (size_t i = 0; i < values.size(); ++i) {
            EXPECT_EQ(values[i].index, c.values[i].first);
            EXPECT_EQ(values[i].value, c.values[i].second);
        }
    }
}

TEST(RrefReply, HoldsAtMost183Pairs) {
    for (size_t pairs : {183u, 184u}) {
        Bytes datagram = text("RREF,");
        for (size_t i = 0; i < pairs; ++i) datagram = datagram + Bytes{uint8_t(i), 0, 0, 0, 0, 0, 0x80, 0x3F};
        std::vector<RrefValue> values;
        EXPECT_EQ(decodeRrefReply(datagram.data(), datagram.size(), &values), pairs == 183) << pairs << " pairs";
        if (pairs == 183) {
            ASSERT_EQ(values.size(), 183u);
            EXPECT_EQ(values[182].index, 182);
        }
    }
}

TEST(RrefReply, PassesOddFloatsOnForTheCallerToJudge) {
    Bytes datagram = text("RREF,") + Bytes{1, 0, 0, 0, 0x00, 0x00, 0xC0, 0x7F};  // a NaN
    std::vector<RrefValue> values;
    ASSERT_TRUE(decodeRrefReply(datagram.data(), datagram.size(), &values));
    ASSERT_EQ(values.size(), 1u);
    EXPECT_TRUE(std::isnan(values[0].value));
}

// "BECN\0", version 1.1, X-Plane (1), 12.1.0 (120100 = 0x0001D524), master
// (1), port 49000 (0xBF68), then the name.
Bytes beaconHead(uint8_t major, uint8_t minor) {
    return text("BECN") + Bytes{0, major, minor, 1, 0, 0, 0, 0x24, 0xD5, 0x01, 0, 1, 0, 0, 0, 0x68, 0xBF};
}

struct BeaconCase {
    const char* name;
    Bytes datagram;
    BeaconVerdict verdict;
    std::string computerName;
};

TEST(Beacon, ReadsTheDocumentedFields) {
    const Bytes head = beaconHead(1, 1);
    Bytes name500(500, 0);
    std::string longName(499, 'n');
    std::copy(longName.begin(), longName.end(), name500.begin());
    const BeaconCase cases[] = {
        {"version 1.1", beaconHead(1, 1) + text("SIM PC") + Bytes{0}, BeaconVerdict::Accepted, "SIM PC"},
        {"version 1.2, whole name field and the second port",
         beaconHead(1, 2) + name500 + Bytes{0x72, 0xBF}, BeaconVerdict::Accepted, longName},
        {"any minor version", beaconHead(1, 9) + Bytes{0}, BeaconVerdict::Accepted, ""},
        {"name ends with the datagram", beaconHead(1, 1) + text("PC"), BeaconVerdict::Accepted, "PC"},
        {"nothing after the port", beaconHead(1, 1), BeaconVerdict::Accepted, ""},
        {"control characters", beaconHead(1, 1) + Bytes{'A', 0x1B, 'B', 0x7F, 0}, BeaconVerdict::Accepted, "A?B?"},
        {"major version 2", beaconHead(2, 0) + Bytes{0}, BeaconVerdict::UnsupportedVersion, ""},
        {"major version 0", beaconHead(0, 1) + Bytes{0}, BeaconVerdict::UnsupportedVersion, ""},
        {"port cut short", Bytes(head.begin(), head.end() - 1), BeaconVerdict::TooShort, ""},
        {"tag alone", text("BECN"), BeaconVerdict::TooShort, ""},
        {"another tag", text("RREF") + Bytes(head.begin() + 4, head.end()),
         BeaconVerdict::NotABeacon, ""},
        {"three bytes", text("BEC"), BeaconVerdict::NotABeacon, ""},
    };
    for (const BeaconCase& c : cases) {
        SCOPED_TRACE(c.name);
        XPlaneBeacon beacon;
        ASSERT_EQ(decodeBeacon(c.datagram.data(), c.datagram.size(), &beacon), c.verdict);
        if (c.verdict == BeaconVerdict::NotABeacon || c.verdict == BeaconVerdict::TooShort) continue;
        EXPECT_EQ(beacon.majorVersion, c.datagram[5]);
        EXPECT_EQ(beacon.minorVersion, c.datagram[6]);
        if (c.verdict != BeaconVerdict::Accepted) continue;
        EXPECT_EQ(beacon.application, 1);
        EXPECT_EQ(beacon.versionNumber, 120100);
        EXPECT_EQ(beacon.role, 1u);
        EXPECT_EQ(beacon.port, 49000);
        EXPECT_EQ(beacon.computerName, c.computerName);
    }
}

TEST(Beacon, NameStopsAtItsFieldWithoutANul) {
    Bytes datagram = beaconHead(1, 1) + Bytes(600, 'x');
    XPlaneBeacon beacon;
    ASSERT_EQ(decodeBeacon(datagram.data(), datagram.size(), &beacon), BeaconVerdict::Accepted);
    EXPECT_EQ(beacon.computerName, std::string(500, 'x'));
}

}  // namespace
