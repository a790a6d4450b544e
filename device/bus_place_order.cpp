#include "device/bus_place_order.h"

#include <cstdint>
#include <vector>

// The numbers of a place in order; false when it holds anything but digits
// and the separators '-', '.' and '@', or a number too long to be a port.
static bool numbersOf(const std::string& place, std::vector<uint32_t>* numbers) {
    numbers->clear();
    bool inNumber = false;
    for (char c : place) {
        if (c >= '0' && c <= '9') {
            if (!inNumber) numbers->push_back(0);
            inNumber = true;
            uint32_t& n = numbers->back();
            if (n > 99999999u) return false;
            n = n * 10 + uint32_t(c - '0');
        } else if (c == '-' || c == '.' || c == '@') {
            if (!inNumber) return false;  // a separator with no number before it
            inNumber = false;
        } else {
            return false;
        }
    }
    return place.empty() || inNumber;
}

bool busPlaceBefore(const std::string& a, const std::string& b) {
    std::vector<uint32_t> numbersA, numbersB;
    bool readA = numbersOf(a, &numbersA), readB = numbersOf(b, &numbersB);
    if (readA != readB) return readA;  // numbers before anything else
    if (!readA || numbersA == numbersB) return a < b;
    return numbersA < numbersB;
}
