// The simulator source's handling of received messages and the aircraft
// check that follows them, fed by hand. With no connection every lighting
// set-up fails, as a broken one would; where a test needs one that worked,
// it says so.
#include "tests/sim/lighting_test_support.h"

#include "sim/aircraft_check.h"
#include "sim/simconnect_source.h"
#include "simconnect/wire.h"
#include "testing/simserver/simserver.h"

namespace {

using Bytes = std::vector<uint8_t>;

class CallbackTest : public LightingTest {
protected:
    void SetUp() override {
        LightingTest::SetUp();
        useTable(builtInAircraftProfiles());
    }
    void useTable(const std::vector<AircraftProfile>& table) {
        testing::internal::CaptureStdout();
        startConnection(followed, table);
        source.detect(table);  // fails without a connection, and says so
        testing::internal::GetCapturedStdout();
    }
    // Feeds each message as a pass of its own and returns what they logged.
    std::string feed(const std::vector<Bytes>& messages) {
        testing::internal::CaptureStdout();
        FollowEvents events(followed, source, &sequence);
        for (const Bytes& message : messages) {
            source.takeMessage(message.data(), uint32_t(message.size()), events);
            source.finishPass(events);
        }
        return testing::internal::GetCapturedStdout();
    }
    static Bytes aircraftReport(double fenix, double fbw) { return simObjectDataMessage(4, 4, {fenix, fbw}); }

    SimConnectSource source;
    FollowedAircraft followed;
    uint64_t sequence = 0;
};

TEST_F(CallbackTest, ExceptionsAreLoggedAndCode7IsExplained) {
    EXPECT_EQ(feed({simExceptionMessage(7, 12, 1)}),
              "SimConnect Exception: 7 (Request ID: 12)\n"
              "Some variables not recognized - this is normal for unsupported aircraft\n");
    EXPECT_EQ(feed({simExceptionMessage(3, 5, 0)}), "SimConnect Exception: 3 (Request ID: 5)\n");
}

Bytes cut(Bytes message, size_t size) {
    message.resize(size);
    putU32(message.data(), 0, uint32_t(size));
    return message;
}

// A message too short to name what it is about is dropped unseen; one that
// names it but lacks the value it should carry is dropped with a line.
TEST_F(CallbackTest, MessagesTooShortForTheirFieldAreIgnored) {
    struct Case {
        Bytes message;
        size_t shortest;          // the smallest size that is read
        const char* shorterLine;  // what one byte less says
    } cases[] = {
        {simExceptionMessage(7, 12, 1), 20, ""},
        {simObjectDataMessage(2, 2, {1.0}), 48, "Fenix Lighting: a report without its value - ignored\n"},
        {simObjectDataMessage(3, 3, {1.0}), 48, "FBW Lighting: a report without its value - ignored\n"},
        {simObjectDataMessage(4, 4, {1.0, 0.0}), 56, "Aircraft check report with 1 of its 2 values - ignored\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("kind " + std::to_string(getU32(c.message.data(), 8)) + " request " +
                     std::to_string(getU32(c.message.data(), 12)));
        EXPECT_EQ(feed({cut(c.message, 8), cut(c.message, 14)}), "");
        EXPECT_EQ(feed({cut(c.message, c.shortest - 1)}), c.shorterLine);
        EXPECT_NE(feed({cut(c.message, c.shortest)}), "") << c.shortest;
    }
    EXPECT_TRUE(followed.checkDone) << "the last case was taken";
}

TEST_F(CallbackTest, OtherKindsAndRequestsAreIgnored) {
    EXPECT_EQ(feed({simOpenReplyMessage(0), simObjectDataMessage(5, 5, {1.0, 1.0}), simObjectDataMessage(0, 4, {1.0}),
                    simObjectDataMessage(102, 102, {1.0})}),
              "");
    EXPECT_FALSE(followed.checkDone);
}

TEST_F(CallbackTest, TheFirstReportGivesNoChangeLine) {
    EXPECT_EQ(feed({aircraftReport(0.0, 0.0)}),
              "\n--- Aircraft Check ---\n"
              "Fenix FNX_FLT_LOADED: 0.0\n"
              "FBW A32NX_IS_READY: 0.0\n"
              "Detected: No supported aircraft\n"
              "No supported aircraft detected - lighting disabled\n");
    EXPECT_TRUE(followed.checkDone);
    EXPECT_EQ(feed({aircraftReport(0.0, 0.0)}),
              "\n--- Aircraft Check ---\n"
              "Fenix FNX_FLT_LOADED: 0.0\n"
              "FBW A32NX_IS_READY: 0.0\n"
              "Detected: No supported aircraft\n"
              "Aircraft type unchanged: Unknown\n");
}

TEST_F(CallbackTest, BothAircraftPositiveIsTheFenix) {
    EXPECT_TRUE(appearInOrder(feed({aircraftReport(1.0, 1.0)}),
                              {"Fenix FNX_FLT_LOADED: 1.0\nFBW A32NX_IS_READY: 1.0\nDetected: Fenix A320\n",
                               "Setting up Fenix A320 lighting system...\n"}));
    EXPECT_EQ(followed.detected, aircraftFenixA320);
}

// Two reports in one pass give one check, on the newer values.
TEST_F(CallbackTest, OneCheckAPass) {
    FollowEvents events(followed, source, &sequence);
    testing::internal::CaptureStdout();
    for (const Bytes& message : {aircraftReport(1.0, 0.0), aircraftReport(0.0, 1.0)})
        source.takeMessage(message.data(), uint32_t(message.size()), events);
    source.finishPass(events);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\n--- Aircraft Check ---\n"
              "Fenix FNX_FLT_LOADED: 0.0\n"
              "FBW A32NX_IS_READY: 1.0\n"
              "Detected: FBW A32NX\n"
              "Setting up FBW A32NX lighting system...\n");
}

// The reports of a pass are taken in the order they came: a value of the old
// aircraft's subscription behind the check that found it unloaded does not
// count, not even until the end of the pass.
TEST_F(CallbackTest, AValueBehindTheCheckThatUnloadedItsAircraftDoesNotCount) {
    feed({aircraftReport(1.0, 0.0)});
    followed.lightingActive = true;  // as if the Fenix set-up had worked
    uint64_t before = sequence;
    FollowEvents events(followed, source, &sequence);
    testing::internal::CaptureStdout();
    for (const Bytes& message : {aircraftReport(0.0, 0.0), simObjectDataMessage(2, 2, {0.8})})
        source.takeMessage(message.data(), uint32_t(message.size()), events);
    source.finishPass(events);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(sequence, before) << "the value was counted";
    EXPECT_FALSE(followed.hasValue);
    EXPECT_TRUE(appearInOrder(log, {"No supported aircraft detected - lighting disabled\n",
                                    "Fenix Lighting: 0.80\nNot the detected aircraft's lighting - value ignored\n"}));
}

TEST_F(CallbackTest, AChangeStopsTheOldLightingAndAFailedSetUpIsSilent) {
    feed({aircraftReport(2.0, 0.0)});
    followed.lightingActive = true;  // as if the Fenix set-up had worked
    EXPECT_EQ(feed({simObjectDataMessage(2, 2, {1.5})}), "Fenix Lighting: 1.50\n");
    EXPECT_TRUE(followed.hasValue);
    EXPECT_EQ(feed({aircraftReport(0.0, 0.5)}),
              "\n--- Aircraft Check ---\n"
              "Fenix FNX_FLT_LOADED: 0.0\n"
              "FBW A32NX_IS_READY: 0.5\n"
              "Detected: FBW A32NX\n"
              "Aircraft changed from Fenix A320 to FBW A32NX\n"
              "Stopping current lighting system...\n"
              "Setting up FBW A32NX lighting system...\n");
    EXPECT_EQ(followed.detected, aircraftFbwA32nx);
    EXPECT_FALSE(followed.lightingActive);
    EXPECT_FALSE(followed.hasValue) << "the Fenix's value is not the FBW's";
    // Neither the old subscription nor the new one, whose set-up failed, counts.
    for (uint32_t request : {2u, 3u}) {
        std::string line = request == 2 ? "Fenix Lighting: 1.50\n" : "FBW Lighting: 1.50\n";
        EXPECT_EQ(feed({simObjectDataMessage(request, request, {1.5})}),
                  line + "Not the detected aircraft's lighting - value ignored\n");
    }
    EXPECT_FALSE(followed.hasValue);
    // The failed set-up is not retried by an unchanged report.
    EXPECT_EQ(feed({aircraftReport(0.0, 1.0)}).find("Setting up"), std::string::npos);
}

}  // namespace
