#pragma once
// Waits of a few milliseconds that end on time: the flasher sleeps to the
// device's poll deadline once a block, so a late wake-up costs every block.
// Between begin and end the calling thread's timers fire without added slack
// (Linux), or the system timer runs at 1 ms (Windows, process-wide).
void beginFineTimers();
void endFineTimers();
