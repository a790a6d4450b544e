#include "platform/window/input_modules.h"

#include <windows.h>

#include <initializer_list>

void keepInputModulesLoaded() {
    // Only those already loaded: the window system picks which one it found.
    for (const wchar_t* name : {L"xinput1_4.dll", L"xinput1_3.dll", L"xinput9_1_0.dll", L"xinput1_2.dll",
                                L"xinput1_1.dll", L"dinput8.dll"}) {
        HMODULE module = nullptr;
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN, name, &module);
    }
}
