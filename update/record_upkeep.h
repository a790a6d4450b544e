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
    // It matches by position only (no serial on one side): the board could
    // not be identified, and the user must confirm it is the record's tiller.
    bool needsConfirmation = false;
    UpdateRecord record;  // as read, when there is one
    // A record that is there but cannot be trusted (unreadable, not one, an
    // unknown model): why, in words. It then matches nothing.
    std::string recordProblem;
};

// Matches the record at recordPath (empty: none) against every boot loader
// in `loaders` (as the boot loaders' watch read them, serials and all).
UnfinishedUpdate lookForUnfinishedUpdate(const std::string& recordPath, const std::vector<BootLoaderOnBus>& loaders);
// The same, listing the boot loaders here (each is opened for a moment to
// read its serial): for a caller that may wait on the bus.
UnfinishedUpdate lookForUnfinishedUpdate(const std::string& recordPath);

// A record whose own tiller runs again is of no more use: a tiller of the
// recorded model whose serial number is the one its boot loader had (both
// come from the chip). Removes it then. Another device at the recorded port
// says nothing of the record's tiller; a record without a serial stays.
void dropRecordOfReturnedTiller(const std::string& recordPath);
