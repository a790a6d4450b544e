#include "platform/stoppable_call.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

// What the caller and the helper share; the last of them to let go frees it.
struct Hand {
    std::mutex lock;
    std::condition_variable changed;
    bool done = false;       // the call returned
    bool abandoned = false;  // the caller stopped waiting
    std::function<void()> call, whenAbandoned;
};

}  // namespace

bool callUnlessStopped(const std::function<void()>& call, const std::atomic<bool>* stop,
                       const std::function<void()>& whenAbandoned) {
    if (!stop) {
        call();
        return true;
    }
    if (stop->load()) return false;
    auto hand = std::make_shared<Hand>();
    hand->call = call;
    hand->whenAbandoned = whenAbandoned;
    try {
        std::thread([hand] {
            hand->call();
            std::unique_lock guard(hand->lock);
            hand->done = true;
            if (hand->abandoned) {
                guard.unlock();
                if (hand->whenAbandoned) hand->whenAbandoned();
                return;
            }
            hand->changed.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        call();
        return true;
    }
    std::unique_lock guard(hand->lock);
    while (!hand->done) {
        if (stop->load()) {
            hand->abandoned = true;
            return false;
        }
        hand->changed.wait_for(guard, std::chrono::milliseconds(STOP_POLL_MS));
    }
    return true;
}
