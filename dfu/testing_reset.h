#pragma once
// Tests only: waits for any upload worker, closes the boot loader and puts
// the flasher's state back to its start-up values.
void resetDFUForTests();
