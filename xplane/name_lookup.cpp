#include "xplane/name_lookup.h"

#include "platform/stoppable_call.h"

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include <memory>

bool lookUpIPv4(const std::string& name, const std::atomic<bool>* stop, uint32_t* ipv4, std::string* error) {
    // The helper may outlive this call: it owns what it writes.
    struct Answer {
        bool found = false;
        uint32_t ipv4 = 0;
        std::string failure;
    };
    auto answer = std::make_shared<Answer>();
    bool finished = callUnlessStopped(
        [answer, name] {
            asio::io_context io;
            asio::ip::udp::resolver resolver(io);
            std::error_code failure;
            auto results = resolver.resolve(asio::ip::udp::v4(), name, "", asio::ip::resolver_base::flags(0), failure);
            for (const auto& result : results) {
                if (!result.endpoint().address().is_v4()) continue;
                answer->ipv4 = result.endpoint().address().to_v4().to_uint();
                answer->found = true;
                return;
            }
            answer->failure = failure ? failure.message() : "no IPv4 address";
        },
        stop);
    if (!finished) {
        if (error) error->clear();
        return false;
    }
    if (!answer->found) {
        if (error) *error = "cannot find the computer \"" + name + "\": " + answer->failure;
        return false;
    }
    *ipv4 = answer->ipv4;
    return true;
}
