#pragma once
// The IPv4 address of a computer named in "X-Plane.ini". A lookup can wait
// as long as the name server takes: it runs on a helper thread
// (platform/stoppable_call.h), and the caller is back within 20 ms of a stop.
#include <atomic>
#include <cstdint>
#include <string>

// The first IPv4 address of `name`. False, with the reason in *error, when
// there is none, or when *stop was set first (then *error is "").
bool lookUpIPv4(const std::string& name, const std::atomic<bool>* stop, uint32_t* ipv4, std::string* error);
