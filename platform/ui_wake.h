#pragma once
// Waking the idle window when a value it shows changes on another thread.
// The idle UI thread waits for the window system (up to 100 ms); a device
// report or a simulator value changed meanwhile would be drawn only when
// that wait ends, and a short change (a quick pedal-disc press) not at all.
// A thread that changes a shown value announces it; the window's wait ends.

// Any thread, after it changed a value the window shows.
void announceShownValueChange();
// How many announcements there were so far (any thread).
unsigned shownValueChanges();

// UI thread, around its wait for the window system: between the two, an
// announcement calls the wake function (once per wait). `seen` is the count
// the last frame drew with: when it has moved already, beginUiWait returns
// false and the caller must not wait.
bool beginUiWait(unsigned seen);
void endUiWait();
// How the window's wait is ended from another thread; nullptr for none.
// Set by the window backend while its window system runs.
void setUiWakeFunction(void (*wake)());
