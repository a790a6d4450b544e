#pragma once
// Opening and closing a connection to the flight simulator.
#include <cstdint>

class ClientClient;

int32_t closeConnection(ClientClient* handle);
