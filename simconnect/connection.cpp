#include "simconnect/connection.h"

// Placeholder until the simulator client lands.
int32_t closeConnection(ClientClient* handle) { return handle ? 0 : int32_t(0x80004005u); }
