// The request options of a caller who gives none: those of Option::List,
// each at its default, as the module's conversion fills them in.
#pragma once

#include <boost/mpl/for_each.hpp>
#include <boost/mpl/string.hpp>

#include "protocol/Options.hpp"

namespace Tarv {
namespace Browser {

inline RequestOptions DefaultRequestOptions() {
    RequestOptions options;
    boost::mpl::for_each<Option::List>([&options](auto tag) {
        using TagT = decltype(tag);
        options[boost::mpl::c_str<typename TagT::key>::value] = typename TagT::type(TagT::Default());
    });
    return options;
}

}  // namespace Browser
}  // namespace Tarv
