#pragma once
// The short-lived thread the first scan starts: it holds the newly selected
// device open until the frame loop replaces it by the full poller.
#include <cstdint>

// Stops any poller and starts the holder in the poller thread object.
void startProvisionalHolder(uint16_t vendorId, uint16_t productId);
void runProvisionalHolder(uint16_t vendorId, uint16_t productId);
