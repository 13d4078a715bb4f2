// The failures of a request that a caller tells apart by type. Each keeps the
// text the client has always used (what() is unchanged), so a caller that
// catches std::runtime_error sees what it saw before.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace Tarv {
namespace Browser {

// The server is not there: it stopped serving before the request was handed
// over ("Server stop serve request."), or went away while the thread waited
// for its answer ("Server terminated.").
class ServerGoneException : public std::runtime_error {
public:
    explicit ServerGoneException(const char* text) : std::runtime_error(text) {}
};

// The server answered with a dead result. Carries the request's URL and the
// reason word of the response details (empty when the server gave none).
class DeadResultException : public std::runtime_error {
public:
    DeadResultException(std::string requestUrl, std::string deadReason)
        : std::runtime_error(kText), url(std::move(requestUrl)), reason(std::move(deadReason)) {}

    static constexpr const char* kText = "Server sent dead result.";

    std::string url;
    std::string reason;
};

}  // namespace Browser
}  // namespace Tarv
