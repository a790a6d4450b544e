#include "device/boot_loader_watch.h"

#include "device/device_state.h"
#include "platform/clock.h"
#include "platform/ui_wake.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

using namespace std::chrono_literals;

// How often the watch looks at the bus, and how soon it sees a stop.
constexpr auto lookInterval = 500ms;
constexpr auto stopCheckInterval = 50ms;

static std::mutex watchMutex;
// Under watchMutex; written by the watch thread.
static std::optional<std::vector<BootLoaderOnBus>> seen;
// What was read of each boot loader, by identity (a new one at each
// enumeration). Under watchMutex; written by the watch thread.
static std::map<std::string, BootLoaderOnBus> readByIdentity;

static bool alreadyRead(const std::string& identity) {
    std::lock_guard<std::mutex> lock(watchMutex);
    return readByIdentity.count(identity) != 0;
}

static void look() {
    std::vector<BootLoaderOnBus> onBus;
    // Only one not read before is opened.
    auto newOnly = [&](const BootLoaderOnBus& loader) {
        onBus.push_back(loader);
        return !alreadyRead(loader.identity);
    };
    std::vector<BootLoaderOnBus> read = listBootLoaders(newOnly);
    bool changed = false;
    {
        std::lock_guard<std::mutex> lock(watchMutex);
        for (const BootLoaderOnBus& loader : read) readByIdentity[loader.identity] = loader;
        for (BootLoaderOnBus& loader : onBus) loader = readByIdentity[loader.identity];
        // One that left is forgotten: its identity will not come back for it.
        std::erase_if(readByIdentity, [&](const auto& entry) {
            return std::none_of(onBus.begin(), onBus.end(),
                                [&](const BootLoaderOnBus& loader) { return loader.identity == entry.first; });
        });
        auto sameIdentities = [](const std::vector<BootLoaderOnBus>& a, const std::vector<BootLoaderOnBus>& b) {
            return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                              [](const BootLoaderOnBus& x, const BootLoaderOnBus& y) { return x.identity == y.identity; });
        };
        changed = !seen || !sameIdentities(*seen, onBus);
        seen = onBus;
    }
    if (changed) announceShownValueChange();
}

void runBootLoaderWatch() {
    {
        // What an earlier watch saw may be out of date; what it read is not.
        std::lock_guard<std::mutex> lock(watchMutex);
        seen.reset();
    }
    while (pollerRunning.load()) {
        look();
        SteadyTime end = clockNow() + lookInterval;
        for (SteadyTime now = clockNow(); now < end && pollerRunning.load(); now = clockNow())
            clockSleepUntil(std::min(end, now + stopCheckInterval));
    }
}

std::optional<std::vector<BootLoaderOnBus>> watchedBootLoaders() {
    std::lock_guard<std::mutex> lock(watchMutex);
    return seen;
}

void resetBootLoaderWatch() {
    std::lock_guard<std::mutex> lock(watchMutex);
    seen.reset();
    readByIdentity.clear();
}
