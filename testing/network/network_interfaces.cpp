#include "testing/network/network_interfaces.h"

#include <ifaddrs.h>

std::set<std::string> networkInterfaceNames() {
    std::set<std::string> names;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return names;
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) names.insert(entry->ifa_name);
    freeifaddrs(list);
    return names;
}
