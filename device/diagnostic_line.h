#pragma once
// Failures of the device link: one whole line on standard error, flushed.
#include <string>

void errorLine(const std::string& text);
