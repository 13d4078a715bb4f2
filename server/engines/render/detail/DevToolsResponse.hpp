// How Chromium describes requests and responses over DevTools, read into the
// response details: string fields, header objects, protocol names, the raw
// head of an HTTP/1.x response, and the network errors of a navigation.
#pragma once

#include <string>
#include <vector>

#include "engines/render/detail/RenderPipe.hpp"
#include "protocol/Details.hpp"

namespace Tarv {
namespace Server {
namespace detail {

// The string `key` of a DevTools object; empty when it has none.
std::string StringField(const Json& object, const char* key);

// A header's value from a DevTools header object (names in any case).
std::string HeaderValue(const Json& headers, const std::string& name);

// A DevTools header object as header lines, in its order. Chromium joins the
// values of a repeated header with "\n": each becomes a line of its own.
std::vector<Browser::HeaderLine> HeaderLines(const Json& headers);

// "HTTP/1.1", "HTTP/2" from DevTools' protocol names ("http/1.1", "h2").
std::string ProtocolName(const std::string& protocol);

// A response's raw head as HTTP/1.x sent it ("HTTP/1.1 200 OK\r\nName:
// value\r\n..."): its status line and its header lines, in order, repeats
// kept. False when the text is not such a head.
bool ReadHead(const std::string& text, std::string& statusLine, std::vector<Browser::HeaderLine>& headers);

// The reason word for a failed navigation's network error ("net::ERR_...").
const char* ReasonOfNetError(const std::string& error);

}  // namespace detail
}  // namespace Server
}  // namespace Tarv
