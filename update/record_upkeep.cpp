#include "update/record_upkeep.h"

#include "device/device_catalogue.h"
#include "device/device_id.h"
#include "device/diagnostic_line.h"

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
    if (recordPath.empty()) return view;
    if (!readUpdateRecord(recordPath, &view.record, &error)) {
        if (!error.empty()) errorLine(error);
        return view;
    }
    for (const BootLoaderOnBus& loader : loaders) {
        if (!updateRecordMatches(view.record, loader.serial, loader.busPosition)) continue;
        view.loader = loader;
        view.recordMatches = true;
        break;
    }
    return view;
}

void dropRecordOfReturnedTiller(const std::string& recordPath) {
    UpdateRecord record;
    if (recordPath.empty() || !std::filesystem::exists(recordPath) || !readUpdateRecord(recordPath, &record, nullptr))
        return;
    if (record.busPosition.empty()) return;
    DeviceId tiller = tillerOfModel(modelKind(record.model));
    if (tiller.productId == 0) return;
    std::vector<std::string> running = busPositionsOf(tiller.vendorId, tiller.productId);
    if (std::find(running.begin(), running.end(), record.busPosition) == running.end()) return;
    if (!removeUpdateRecord(recordPath)) errorLine("Cannot remove the update record " + recordPath);
}
