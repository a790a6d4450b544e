#pragma once
#include <cstdint>

// Finding functions that the program's own executable exports (when it is
// linked with its symbols exported), and the module that holds an address.

// The exported function `name` of the own executable, or nullptr.
void* findOwnExport(const char* name);

// The load address of the module that holds `address`, or nullptr.
void* moduleOfAddress(const void* address);

// This process's id, as the host reports its own.
std::uint32_t currentProcessId();
