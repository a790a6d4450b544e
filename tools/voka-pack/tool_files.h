#pragma once
// Whole-file reading and all-or-nothing writing for the command-line tools.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

bool readWholeFile(const std::string& path, std::vector<std::uint8_t>& out, std::string* error);

// Writes to a temporary file beside path and renames it into place, so that a
// failure leaves either the old file or none, never a half-written one.
bool writeFileAtomically(const std::string& path, std::span<const std::uint8_t> bytes, std::string* error);
