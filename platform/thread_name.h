#pragma once
// A name for a thread, as tools that list threads (top, a debugger, the cost
// figures in bench/cost) show it. Linux keeps at most 15 characters.
#include <thread>

void nameThread(std::thread& thread, const char* name);
