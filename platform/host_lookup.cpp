#include "platform/host_lookup.h"

#include <dlfcn.h>
#include <unistd.h>

void* findOwnExport(const char* name) {
    void* self = dlopen(nullptr, RTLD_LAZY | RTLD_NOLOAD);
    if (!self) return nullptr;
    void* symbol = dlsym(self, name);
    dlclose(self);
    return symbol;
}

void* moduleOfAddress(const void* address) {
    Dl_info info{};
    if (!dladdr(address, &info)) return nullptr;
    return info.dli_fbase;
}

std::uint32_t currentProcessId() { return std::uint32_t(getpid()); }
