// The monitor's message callback and the aircraft check, fed by hand. With
// no connection, every lighting set-up fails, as a broken one would.
#include "tests/sim/lighting_test_support.h"

#include "simconnect/wire.h"
#include "testing/simserver/simserver.h"

namespace {

using Bytes = std::vector<uint8_t>;

class CallbackTest : public LightingTest {
protected:
    // Feeds the messages and returns what they logged.
    std::string feed(const std::vector<Bytes>& messages) {
        testing::internal::CaptureStdout();
        for (const Bytes& message : messages) onSimConnectMessage(message.data(), uint32_t(message.size()), nullptr);
        return testing::internal::GetCapturedStdout();
    }
    static Bytes aircraftReport(double fenix, double fbw) { return simObjectDataMessage(4, 4, {fenix, fbw}); }
};

TEST_F(CallbackTest, LightingReportsStoreTheValueWhateverTheAircraft) {
    for (auto [request, line] : {std::pair{2u, "Fenix Lighting: 1.23\n"}, std::pair{3u, "FBW Lighting: 1.23\n"}}) {
        simLightingUpdated.store(false);
        EXPECT_EQ(feed({simObjectDataMessage(request, request, {1.234})}), line);
        EXPECT_EQ(simLightingValue.load(), 1.234);
        EXPECT_TRUE(simLightingUpdated.load());
    }
    EXPECT_EQ(detectedAircraft.load(), aircraftUnknown);
}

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

TEST_F(CallbackTest, MessagesTooShortForTheirFieldAreIgnored) {
    struct Case {
        Bytes message;
        size_t shortest;  // the smallest size that is read
    } cases[] = {
        {simExceptionMessage(7, 12, 1), 20},
        {simObjectDataMessage(2, 2, {1.0}), 48},
        {simObjectDataMessage(3, 3, {1.0}), 48},
        {simObjectDataMessage(4, 4, {1.0, 0.0}), 56},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(feed({cut(c.message, c.shortest - 1), cut(c.message, 8), cut(c.message, 14)}), "")
            << "kind " << getU32(c.message.data(), 8) << " request " << getU32(c.message.data(), 12);
        EXPECT_NE(feed({cut(c.message, c.shortest)}), "") << c.shortest;
    }
    EXPECT_TRUE(aircraftCheckDone) << "the last case was taken";
}

TEST_F(CallbackTest, OtherKindsAndRequestsAreIgnored) {
    EXPECT_EQ(feed({simOpenReplyMessage(0), simObjectDataMessage(5, 5, {1.0, 1.0}), simObjectDataMessage(0, 4, {1.0})}),
              "");
    EXPECT_FALSE(simLightingUpdated.load());
    EXPECT_FALSE(aircraftCheckDone);
}

TEST_F(CallbackTest, TheFirstReportGivesNoChangeLine) {
    EXPECT_EQ(feed({aircraftReport(0.0, 0.0)}),
              "\n--- Aircraft Check ---\n"
              "Fenix FNX_FLT_LOADED: 0.0\n"
              "FBW A32NX_IS_READY: 0.0\n"
              "Detected: No supported aircraft\n"
              "No supported aircraft detected - lighting disabled\n");
    EXPECT_TRUE(aircraftCheckDone);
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
    EXPECT_EQ(detectedAircraft.load(), aircraftFenixA320);
}

TEST_F(CallbackTest, AChangeStopsTheOldLightingAndAFailedSetUpIsSilent) {
    feed({aircraftReport(2.0, 0.0)});
    lightingSystemActive = true;  // as if the Fenix set-up had worked
    EXPECT_EQ(feed({aircraftReport(0.0, 0.5)}),
              "\n--- Aircraft Check ---\n"
              "Fenix FNX_FLT_LOADED: 0.0\n"
              "FBW A32NX_IS_READY: 0.5\n"
              "Detected: FBW A32NX\n"
              "Aircraft changed from Fenix A320 to FBW A32NX\n"
              "Stopping current lighting system...\n"
              "Setting up FBW A32NX lighting system...\n");
    EXPECT_EQ(detectedAircraft.load(), aircraftFbwA32nx);
    EXPECT_FALSE(lightingSystemActive);
    EXPECT_TRUE(aircraftCheckDone);
    // The old subscription still reports, on the Fenix's scale: not taken.
    EXPECT_EQ(feed({simObjectDataMessage(2, 2, {1.5})}),
              "Fenix Lighting: 1.50\nNot the detected aircraft's lighting - value ignored\n");
    EXPECT_EQ(simLightingValue.load(), 0.0);
    EXPECT_FALSE(simLightingUpdated.load());
    EXPECT_EQ(feed({simObjectDataMessage(3, 3, {0.25})}), "FBW Lighting: 0.25\n");
    EXPECT_EQ(simLightingValue.load(), 0.25);
    // The failed set-up is not retried by an unchanged report.
    EXPECT_EQ(feed({aircraftReport(0.0, 1.0)}).find("Setting up"), std::string::npos);
}

}  // namespace
