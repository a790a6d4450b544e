#pragma once
// How the readers hand back a failure: the message goes into the caller's
// error text when one was given. Nothing here throws, so a reader can report
// even when memory has run out.
#include <string>

inline void setReadError(std::string* error, const char* message) noexcept {
    if (!error)
        return;
    try {
        *error = message;
    } catch (...) {
        error->clear();
    }
}

// The one failure that does not come from the input.
inline void reportOutOfMemory(std::string* error) noexcept {
    setReadError(error, "Out of memory.");
}
