#pragma once
// A blocking call that the system gives no way to cut short (a name lookup,
// the open of a pipe on another machine) made stoppable: it runs on a helper
// thread of its own, and the caller stops waiting for it once *stop is set.
// An abandoned call still runs to its end on the helper, which then cleans up
// after it; the caller is back within STOP_POLL_MS of the stop.
#include <atomic>
#include <functional>

constexpr int STOP_POLL_MS = 20;

// True when `call` finished; false when the caller stopped waiting (`call`
// may still be running; `whenAbandoned` runs on the helper after it). Both
// must own what they touch: capture by value or through a shared_ptr. With
// stop nullptr, or when no thread can be had, `call` runs on the caller's
// thread.
bool callUnlessStopped(const std::function<void()>& call, const std::atomic<bool>* stop,
                       const std::function<void()>& whenAbandoned = {});
