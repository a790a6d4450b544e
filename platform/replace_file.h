#pragma once
// All-or-nothing writing: the bytes go to a temporary file beside path, reach
// the disk, and the file is then renamed over path. A failure leaves either
// the old file or none, never a half-written one, and no temporary behind.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

// 0 on success, else the errno of the failing step.
int replaceFileContents(const std::string& path, std::span<const std::uint8_t> bytes);

// Tests only: from now on each write stops after `bytes` bytes and fails
// with `error`, as a drive that fills up or fails on the way would.
// SIZE_MAX puts normal writing back (resetPlatformForTests does).
void limitReplaceFileWritesForTests(std::size_t bytes, int error);
