#pragma once
// Tests only: puts back what tests replace in the platform stand-ins: the
// steady clock, the browser for web addresses, no window-message delivery,
// no instance lock held, and files written in full.
void resetPlatformForTests();
