#pragma once
// Tests only: stops the lighting monitor, closes its connection and puts
// every value of the lighting sync back to its start-up state.
void resetLightingForTests();
