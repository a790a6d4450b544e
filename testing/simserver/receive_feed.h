#pragma once
// A connection with no socket behind it whose receive path is fed by hand:
// bytes go where a completed read would have put them, then the completion
// routine runs, exactly as after a real read. For tests and the fuzzer.
#include <cstdint>

class ClientClient;

ClientClient* newFedConnection(uint32_t maxMessageSize = 41088);
void freeFedConnection(ClientClient* client);

// Room the next read would have.
uint32_t feedRoom(ClientClient* client);
// A read that brought `size` bytes (at most feedRoom()); returns bytes taken.
uint32_t feedBytes(ClientClient* client, const uint8_t* data, uint32_t size);
// A read that completed with a failure status, or with 0 bytes when status is 0.
void feedCompletion(ClientClient* client, uint32_t status);
