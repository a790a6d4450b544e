#include "device/bus_place_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

TEST(BusPlaceOrder, PortsAreComparedAsNumbersPartByPart) {
    struct Case {
        const char* before;
        const char* after;
    } cases[] = {
        {"1-2", "1-10"},          // not as text: "1-10" < "1-2"
        {"1-9", "1-10"},
        {"2-1", "10-1"},          // the bus is a number too
        {"1-30", "2-1"},          // the bus before the ports
        {"1-2", "1-2.1"},         // a hub before what is behind it
        {"1-2.9", "1-2.10"},
        {"1-2.10", "1-3"},
        {"1@9", "1@10"},          // bus and address where there are no positions
        {"", "1-1"},              // no place at all first
        {"1-2", "x-1"},           // anything not made of numbers last
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.before) + " < " + c.after);
        EXPECT_TRUE(busPlaceBefore(c.before, c.after));
        EXPECT_FALSE(busPlaceBefore(c.after, c.before));
    }
    for (const char* place : {"1-2", "1-2.3", "1@7", "", "x"}) {
        SCOPED_TRACE(place);
        EXPECT_FALSE(busPlaceBefore(place, place)) << "strict: nothing before itself";
    }
}

TEST(BusPlaceOrder, SortsAListOfPositions) {
    std::vector<std::string> places = {"1-10", "1-2.10", "2-1", "1-2", "1-2.9", "1-3"};
    std::sort(places.begin(), places.end(), busPlaceBefore);
    EXPECT_EQ(places, (std::vector<std::string>{"1-2", "1-2.9", "1-2.10", "1-3", "1-10", "2-1"}));
}
