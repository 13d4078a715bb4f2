// A request's options found by their tag types (protocol/Options.hpp): the
// engines never spell an option's key themselves. How a value is read is
// each engine's own rule (see FetchEngine.cpp and RenderOptions.cpp).
#pragma once

#include <map>
#include <string>

#include <boost/mpl/string.hpp>

#include "protocol/Options.hpp"

namespace Tarv {
namespace Server {
namespace detail {

// Option key -> value text, as a PageRequest holds them.
using OptionTexts = std::map<std::string, std::string>;

// The key of option `Tag` (Browser::Option::Keep gives "keep").
template <class Tag>
const char* OptionKey() {
    return boost::mpl::c_str<typename Tag::key>::value;
}

// The text of option `Tag`; null when the request does not hold it.
template <class Tag>
const std::string* FindOption(const OptionTexts& options) {
    const auto found = options.find(OptionKey<Tag>());
    return found == options.end() ? nullptr : &found->second;
}

// The text of option `Tag`; empty when the request does not hold it.
template <class Tag>
std::string OptionText(const OptionTexts& options) {
    const std::string* text = FindOption<Tag>(options);
    return text ? *text : std::string();
}

}  // namespace detail
}  // namespace Server
}  // namespace Tarv
