#include "platform/single_instance.h"

#include <windows.h>

// The class of the first copy's window: GLFW's.
static const char* const windowClass = "GLFW30";

static HANDLE lockMutex = nullptr;

InstanceLock acquireInstanceLock(const char* name, const char* windowTitle) {
    HANDLE mutex = CreateMutexA(nullptr, FALSE, name);
    if (!mutex) return InstanceLock::unavailable;
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(mutex);
        if (HWND first = windowTitle ? FindWindowA(windowClass, windowTitle) : nullptr) {
            if (IsIconic(first)) ShowWindow(first, SW_RESTORE);
            SetForegroundWindow(first);
        }
        return InstanceLock::anotherRunning;
    }
    lockMutex = mutex;
    return InstanceLock::acquired;
}

// A later copy raises the first one's window itself.
bool takeRaiseRequest() { return false; }

void releaseInstanceLock() {
    if (lockMutex) CloseHandle(lockMutex);
    lockMutex = nullptr;
}
