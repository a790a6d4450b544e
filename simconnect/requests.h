#pragma once
// Building the open message (the other two requests are in messages.h).
#include <cstdint>

class ClientClient;

// Stages and queues the 296-byte open message. Returns 0; the recorded
// failure code (or 0x80004005) when nothing could be staged; 0x8007007A for
// a name over 255 characters.
int32_t sendOpenMessage(ClientClient* client, const char* applicationName);
