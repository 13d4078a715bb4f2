// Small text helpers of the engines (and of the server's command line, which
// lists the engines): each written once here instead of once per engine.
#pragma once

#include <string>

namespace Tarv {
namespace Server {

// The items one after the other, ", " between them: "a, b, c" ("" for none).
template <class Items>
std::string JoinedList(const Items& items) {
    std::string list;
    for (const auto& item : items) {
        if (!list.empty()) list += ", ";
        list += item;
    }
    return list;
}

}  // namespace Server
}  // namespace Tarv
