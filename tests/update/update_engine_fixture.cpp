/*
 * Gives each case its own scratch folder, builds update requests for a running tiller, a boot
 * loader already on the bus or a raw image, and drives the engine from start() to its outcome by
 * polling take(). update() keeps each new step and progress value and the captured logs;
 * awaitOutcome() only waits for the outcome. TearDown stops the engine and clears its hook before
 * the DFU fixture's own teardown, then deletes the folder.
 */
#include "tests/update/update_engine_fixture.h"

#include "testing/files/scratch_files.h"

#include <filesystem>

void EngineTest::SetUp() {
    DfuTest::SetUp();
    folder = makeScratchFolder("voka-engine-");
    ASSERT_NE(folder, "");
}

void EngineTest::TearDown() {
    engine.stopAndWait(std::chrono::seconds(30));  // with the clock still moving
    engine.take();
    // Test hooks capture their test's locals by reference, so the hook is cleared before those
    // locals can be used again.
    engine.setStepHookForTests(nullptr);
    DfuTest::TearDown();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

UpdateRequest EngineTest::tillerRequest(const std::vector<uint8_t>& image, DeviceKind model, const std::string& version) {
    UpdateRequest request;
    request.image = {image, modelName(model), version};
    request.target.tiller = tillerOfModel(model);
    return request;
}

UpdateRequest EngineTest::bootLoaderRequest(const std::vector<uint8_t>& image, const BootLoaderTarget& target,
                                            DeviceKind model, const std::string& version) {
    UpdateRequest request;
    request.image = {image, modelName(model), version};
    request.target.inBootLoader = true;
    request.target.model = model;
    request.target.bootLoader = target;
    return request;
}

UpdateRequest EngineTest::rawRequest(const std::vector<uint8_t>& image, const BootLoaderTarget& target) {
    UpdateRequest request = bootLoaderRequest(image, target, DeviceKind::none, "");
    // Same as a boot-loader request with model none and no version; only the image's model name
    // marks it as raw.
    request.image.model = rawImageName;
    return request;
}

int EngineTest::plugReturningBootLoader(UsbsimBootLoaderOptions options) {
    // After it is written, the boot loader comes back on the bus as a CPT tiller.
    options.returnsAs = UsbsimKind::tiller;
    options.returnsModel = UsbsimModel::cpt;
    return plugBootLoader(options);
}

EngineTest::Run EngineTest::update(UpdateRequest request) {
    Run run;
    run.logs = capture([&] {
        run.started = engine.start(std::move(request));
        bool ended = eventually(
            [&] {
                UpdateReport report = engine.take();
                // Only changes are kept: reports of write, write, leave give the steps {write,
                // leave}.
                if (run.steps.empty() || run.steps.back() != report.step) run.steps.push_back(report.step);
                if (run.progress.empty() || run.progress.back() != report.progress) run.progress.push_back(report.progress);
                // No outcome yet: eventually() polls again, for up to 60 s.
                if (!report.outcome) return false;
                run.outcome = *report.outcome;
                return true;
            },
            std::chrono::seconds(60));
        EXPECT_TRUE(ended) << "the run never ended";
        EXPECT_FALSE(engine.running());
    });
    return run;
}

// An empty part always counts as contained, since find("") returns 0.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::optional<UpdateOutcome> EngineTest::awaitOutcome() {
    std::optional<UpdateOutcome> outcome;
    eventually([&] {
        outcome = engine.take().outcome;
        return outcome.has_value();
    });
    return outcome;
}
