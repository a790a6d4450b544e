#pragma once
// One copy per machine: the first copy holds a named lock (an abstract Unix
// socket; on Windows a named mutex) for its whole run; a later copy asks it
// to come to the front (on Windows brings its window forward) and leaves.

enum class InstanceLock {
    acquired,        // this is the first copy
    anotherRunning,  // another copy holds the name; it has been asked to raise its window
    unavailable,     // the lock could not be made for another reason: run without it
};

// The lock and its requests belong to the UI thread. windowTitle is the
// title of the first copy's window, by which a later copy finds it where the
// system raises it directly (Windows).
InstanceLock acquireInstanceLock(const char* name, const char* windowTitle = nullptr);
// True once for each later copy that has asked since the last call.
bool takeRaiseRequest();
void releaseInstanceLock();
