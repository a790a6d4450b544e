/*
 * Reads the update record and the bus between updates. lookForUnfinishedUpdate reports which boot
 * loader to show and whether the record points at it. dropRecordOfReturnedTiller removes the
 * record once a running tiller of the recorded model has the recorded serial.
 */
#include "update/record_upkeep.h"

#include "device/device_catalogue.h"
#include "device/device_id.h"
#include "device/diagnostic_line.h"
#include "device/tiller_link.h"

#include <algorithm>
#include <filesystem>

UnfinishedUpdate lookForUnfinishedUpdate(const std::string& recordPath) {
    return lookForUnfinishedUpdate(recordPath, listBootLoaders());
}

UnfinishedUpdate lookForUnfinishedUpdate(const std::string& recordPath, const std::vector<BootLoaderOnBus>& loaders) {
    UnfinishedUpdate view;
    // The selector lists one boot loader for all: the record's, when it names
    // one of them, else the first.
    if (loaders.empty()) return view;
    view.bootLoaderOnBus = true;
    view.loader = loaders.front();
    std::string error;
    // With no record path, a boot loader is reported and recordMatches stays false.
    if (recordPath.empty()) return view;
    if (!readUpdateRecord(recordPath, &view.record, &error)) {
        // A record that fails to read is reset to empty, so its fields cannot match; only the
        // error text remains.
        view.record = UpdateRecord();
        view.recordProblem = error;
        return view;
    }
    // The first boot loader the record matches wins. When none matches, the first one on the bus
    // stays as the loader.
    for (const BootLoaderOnBus& loader : loaders) {
        if (!updateRecordMatches(view.record, loader.serial, loader.busPosition)) continue;
        view.loader = loader;
        view.recordMatches = true;
        // If either side has no serial, the match rests on the position alone and needs
        // confirmation.
        view.needsConfirmation = view.record.serial.empty() || loader.serial.empty();
        break;
    }
    return view;
}

void dropRecordOfReturnedTiller(const std::string& recordPath) {
    UpdateRecord record;
    // A missing path, a missing file or an unreadable record means there is nothing to do, and no
    // error is printed.
    if (recordPath.empty() || !std::filesystem::exists(recordPath) || !readUpdateRecord(recordPath, &record, nullptr))
        return;
    if (record.serial.empty()) return;
    DeviceId tiller = tillerOfModel(modelKind(record.model));
    // A product ID of 0 means the recorded model has no tiller IDs here, so the record stays.
    if (tiller.productId == 0) return;
    std::vector<std::string> running = runningTillerSerials(tiller.vendorId, tiller.productId);
    // Only a running tiller with exactly the recorded serial removes the record.
    if (std::find(running.begin(), running.end(), record.serial) == running.end()) return;
    if (!removeUpdateRecord(recordPath)) errorLine("Cannot remove the update record " + recordPath);
}
