#pragma once
// The update record between updates: which boot loader on the bus an
// unfinished update left, and dropping a record whose tiller came back by
// itself. Both look at the bus and the record file; run them at most once a
// second, while no update runs.
#include "device/boot_loader_bus.h"
#include "firmware/update_record.h"

#include <string>
#include <vector>

struct UnfinishedUpdate {
    bool bootLoaderOnBus = false;
    // The record's boot loader when the record names one on the bus; else the first.
    BootLoaderOnBus loader;
    bool recordMatches = false;
    UpdateRecord record;  // as read, when there is one
};

// Matches the record at recordPath (empty: none) against every boot loader
// in `loaders` (as the boot loaders' watch read them, serials and all).
UnfinishedUpdate lookForUnfinishedUpdate(const std::string& recordPath, const std::vector<BootLoaderOnBus>& loaders);
// The same, listing the boot loaders here (each is opened for a moment to
// read its serial): for a caller that may wait on the bus.
UnfinishedUpdate lookForUnfinishedUpdate(const std::string& recordPath);

// A record whose tiller runs at its position again is of no more use: the
// tiller came back by itself, and a boot loader that turns up there later is
// not known to be it. Removes it then.
void dropRecordOfReturnedTiller(const std::string& recordPath);
