#pragma once
// The update engine on the virtual bus, under the flasher's virtual clock:
// requests built as the page and voka-pack build them, and a run waited for
// through the engine's own reports.
#include "tests/dfu/dfu_fixture.h"

#include "update/update_engine.h"

#include <optional>
#include <string>
#include <vector>

class EngineTest : public DfuTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Where this case's update record lives.
    std::string recordPath() const { return folder + "/VOKA-ZurozizAdudiv-update.ini"; }

    // A running tiller of this model, switched first.
    static UpdateRequest tillerRequest(const std::vector<uint8_t>& image, DeviceKind model = DeviceKind::cpt,
                                       const std::string& version = "1.3.0.0");
    // A boot loader already on the bus, named by `target` (nothing named: the only one).
    static UpdateRequest bootLoaderRequest(const std::vector<uint8_t>& image, const BootLoaderTarget& target = {},
                                           DeviceKind model = DeviceKind::cpt, const std::string& version = "1.3.0.0");

    // A raw image for a boot loader of no known model: nothing is waited for
    // after the leave, so the same boot loader can be written again.
    static UpdateRequest rawRequest(const std::vector<uint8_t>& image, const BootLoaderTarget& target = {});
    // A boot loader whose CPT tiller runs again once it is written.
    static int plugReturningBootLoader(UsbsimBootLoaderOptions options = {});

    // One run from start() to its outcome, with what it logged and reported on the way.
    struct Run {
        bool started = false;
        UpdateOutcome outcome;
        std::vector<UpdateStep> steps;  // each step the reports showed, in order
        std::vector<float> progress;    // each share of progress the reports showed
        Captured logs;
    };
    Run update(UpdateRequest request);
    // The outcome of the run under way, waited for through take(); none when
    // it does not come in time.
    std::optional<UpdateOutcome> awaitOutcome();

    UpdateEngine engine;
    std::string folder;
};

bool contains(const std::string& text, const std::string& part);
