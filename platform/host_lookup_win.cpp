#include "platform/host_lookup.h"

#include <windows.h>

void* findOwnExport(const char* name) {
    HMODULE self = GetModuleHandleA(nullptr);
    if (!self) return nullptr;
    return reinterpret_cast<void*>(GetProcAddress(self, name));
}

void* moduleOfAddress(const void* address) {
    HMODULE module = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<const char*>(address), &module))
        return nullptr;
    return module;
}

std::uint32_t currentProcessId() { return GetCurrentProcessId(); }
