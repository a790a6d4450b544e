#pragma once
// Tests only: stops the poller and puts every value of the device link back
// to its start-up state, with the next scan due at once.
void resetDeviceLinkForTests();
