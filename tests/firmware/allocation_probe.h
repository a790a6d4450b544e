#pragma once
// Records the largest single allocation made through operator new while a
// probe is active, to show that a reader sizes nothing from a length alone.
#include <cstddef>

struct AllocationProbe {
    AllocationProbe();
    ~AllocationProbe();
    std::size_t largest() const;
};
