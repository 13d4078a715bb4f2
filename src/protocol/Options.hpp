// The request options: tag types carrying each option's key and value type.
// Generated from src/protocol/options.toml by tools/generate_options.py:
// edit the table, not this file.
//
// Those of List (the options with a default), in their fixed order, always
// travel, at their defaults when the caller gives none; those of Extensions
// only when given. The same lists drive the request record (text in shared
// memory) and the Python conversion (dict to typed map).
#pragma once
// The generator lays this file out:
// clang-format off

#include <string>

#include <boost/any.hpp>
#include <boost/mpl/string.hpp>
#include <boost/mpl/vector.hpp>
#include <boost/unordered_map.hpp>

namespace Tarv {
namespace Browser {

// The caller's option map: key -> bool, int or std::string per the tag.
using RequestOptions = boost::unordered_map<std::string, boost::any>;

namespace Option {

template <class KeyT, class ValueT>
struct Tag {
    using key = KeyT;     // boost::mpl::string; text by boost::mpl::c_str
    using type = ValueT;  // native value type
};

// snapshot: An image of the rendered page beside its source.
struct Snapshot : Tag<boost::mpl::string<'snap', 'shot'>, bool> {
    static bool Default() { return true; }
};
// coordinate: Carried for servers that use it; no engine of browser-server does.
struct Coordinate : Tag<boost::mpl::string<'coor', 'dina', 'te'>, bool> {
    static bool Default() { return false; }
};
// keep: How long the page may take, in milliseconds; 0: as long as the server's `--engine-timeout` allows.
struct Keep : Tag<boost::mpl::string<'keep'>, int> {
    static int Default() { return 2000; }
};
// lumo: Carried for servers that use it; no engine of browser-server does.
struct Lumo : Tag<boost::mpl::string<'lumo'>, bool> {
    static bool Default() { return false; }
};
// delay: A time in milliseconds the engine gives a step of the page (see the engines).
struct Delay : Tag<boost::mpl::string<'dela', 'y'>, int> {
    static int Default() { return 100; }
};
// post: The request's body; non-empty makes POST the default method.
struct Post : Tag<boost::mpl::string<'post'>, std::string> {
    static std::string Default() { return std::string(); }
};
// script: JavaScript run in the page once it has loaded.
struct Script : Tag<boost::mpl::string<'scri', 'pt'>, std::string> {
    static std::string Default() { return std::string(); }
};
// cookie: Cookies for the requested URL's site, as a Cookie header holds them (`a=1; b=2`).
struct Cookie : Tag<boost::mpl::string<'cook', 'ie'>, std::string> {
    static std::string Default() { return std::string(); }
};
// disable: Resource types the page never requests, comma-separated.
struct Disable : Tag<boost::mpl::string<'disa', 'ble'>, std::string> {
    static std::string Default() { return std::string(); }
};

using List = boost::mpl::vector<Snapshot, Coordinate, Keep, Lumo, Delay, Post, Script, Cookie, Disable>;

// Options a request carries only when its caller gives them (they have no
// default): a server that does not know them never sees their keys otherwise.
// headers: Header lines sent with the request, to the requested URL's origin (scheme, host and port) only.
struct Headers : Tag<boost::mpl::string<'head', 'ers'>, std::string> {};
// method: The HTTP method; when not given, POST with a non-empty `post`, else GET.
struct Method : Tag<boost::mpl::string<'meth', 'od'>, std::string> {};
// redirect: False: a redirecting response is the page itself (status 3xx, its `Location` header).
struct Redirect : Tag<boost::mpl::string<'redi', 'rect'>, bool> {};

using Extensions = boost::mpl::vector<Headers, Method, Redirect>;

// Every option a request record carries into the option map.
using Known = boost::mpl::vector<Snapshot, Coordinate, Keep, Lumo, Delay, Post, Script, Cookie, Disable, Headers,
                                 Method, Redirect>;

}  // namespace Option
}  // namespace Browser
}  // namespace Tarv
// clang-format on
