/*
 * Implements the DevTools pipe. Send and Call turn each command into JSON ending in a NUL byte,
 * and WriteAll writes it with one writer at a time, looping over a non-blocking descriptor until
 * the deadline. A reader thread started in the constructor splits the incoming bytes at NUL bytes
 * and hands each message to Dispatch. Dispatch finds the mailbox through the id table or the
 * session table under the shared mutex and wakes Next. Close keeps the first reason and wakes
 * every waiter, and the destructor stops the reader through the eventfd. Helpers below repair lone
 * surrogate escapes and encode and decode Base64.
 */
#include "engines/render/detail/RenderPipe.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/ServerLog.hpp"
#include "base/Text.hpp"
#include "engines/render/detail/RenderLimits.hpp"

namespace Tarv {
namespace Server {
namespace detail {
namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr const char* kReplacementEscape = "\\ufffd";
constexpr std::size_t kEscapeLength = 6;  // \uXXXX

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The code unit of the escape \uXXXX at `at`, or -1 when there is none.
long EscapedUnit(const std::string& text, std::size_t at) {
    if (at + kEscapeLength > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
    long unit = 0;
    for (std::size_t i = at + 2; i < at + kEscapeLength; ++i) {
        const int digit = HexValue(text[i]);
        if (digit < 0) return -1;
        unit = unit * 16 + digit;
    }
    return unit;
}

bool High(long unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}
bool Low(long unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

int Base64Value(char c) {
    const char* found = std::strchr(kBase64Alphabet, c);
    // strchr also matches the alphabet's terminating NUL, so '\0' is excluded explicitly; '=' is
    // not in the alphabet and gives -1.
    return c != '\0' && found ? static_cast<int>(found - kBase64Alphabet) : -1;
}

int Milliseconds(PipeClock::duration left) {
    // Adds one millisecond because duration_cast truncates: 2.5 ms left gives 3, so poll does not
    // wake just before the deadline and spin. The result is clamped to 0..60000, and the caller's
    // loop re-checks the deadline after a long wait.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1;
    return static_cast<int>(std::min<long long>(std::max<long long>(ms, 0), 60000));
}

}  // namespace

// wake is an eventfd that the destructor writes to. commands is made non-blocking so that a full
// pipe makes write fail with EAGAIN instead of blocking past a deadline.
DevToolsPipe::DevToolsPipe(UniqueFd commandEnd, UniqueFd eventEnd)
    : commands(std::move(commandEnd)), events(std::move(eventEnd)), wake(::eventfd(0, EFD_CLOEXEC)) {
    if (wake.Get() < 0) throw std::runtime_error(ErrnoText("eventfd"));
    const int flags = ::fcntl(commands.Get(), F_GETFL);
    if (flags < 0 || ::fcntl(commands.Get(), F_SETFL, flags | O_NONBLOCK) != 0)
        throw std::runtime_error(ErrnoText("fcntl O_NONBLOCK"));
    // The reader starts last, once every descriptor is ready; it captures this, so it has to be
    // joined before the members go.
    reader = std::thread([this] { Read(); });
}

DevToolsPipe::~DevToolsPipe() {
    const std::uint64_t one = 1;
    // Any write makes the eventfd readable, and the reader's poll sees it and returns. join then
    // waits for the reader, and the Close afterwards wakes callers still in Next with PipeClosed.
    const ssize_t written = ::write(wake.Get(), &one, sizeof one);
    (void)written;
    reader.join();
    Close("the DevTools connection was closed");
}

std::string DevToolsPipe::WhyClosed() const {
    std::lock_guard<std::mutex> lock(mutex);
    return whyClosed;
}

void DevToolsPipe::Close(const std::string& why) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Only the first reason is kept; later calls change nothing and notify nobody.
        if (closed) return;
        whyClosed = why;
        closed = true;
    }
    // The notify comes after the lock is released; Next's predicate then sees closed and throws
    // once its box is empty.
    arrived.notify_all();
}

long DevToolsPipe::Send(const std::shared_ptr<Mailbox>& box, const std::string& method, const Json& params,
                        const std::string& session, PipeClock::time_point deadline) {
    if (closed) throw PipeClosed(WhyClosed());
    const long id = nextId++;
    Json message = Json::object();
    message["id"] = id;
    message["method"] = method;
    message["params"] = params.is_null() ? Json::object() : params;
    if (!session.empty()) message["sessionId"] = session;
    // The replace handler turns invalid UTF-8 in params into replacement characters instead of
    // throwing; the NUL appended next ends the message on the pipe.
    std::string text = message.dump(-1, ' ', false, Json::error_handler_t::replace);
    text.push_back('\0');
    if (box) {
        std::lock_guard<std::mutex> lock(mutex);
        // The box is registered before writing, so an answer the reader gets before WriteAll
        // returns still finds it. It is held as a weak pointer, so a mailbox its owner dropped
        // gets no answer.
        waiting[id] = box;
    }
    try {
        WriteAll(text, deadline);
    } catch (...) {
        std::lock_guard<std::mutex> lock(mutex);
        // On a timeout or a closed pipe the id is forgotten, so a late answer is dropped by
        // Dispatch.
        waiting.erase(id);
        throw;
    }
    return id;
}

void DevToolsPipe::WriteAll(const std::string& text, PipeClock::time_point deadline) {
    {
        std::unique_lock<std::mutex> lock(writingMutex);
        // Waits for the writing flag to clear; false from wait_until means the deadline passed
        // while another writer was still busy.
        if (!writingFree.wait_until(lock, deadline, [this] { return !writing; }))
            throw CallTimeOut("the DevTools pipe stayed busy with other commands");
        writing = true;
    }
    // Clears the flag and wakes one waiting writer on every way out of this method, the throws
    // below included.
    struct TurnEnds {
        DevToolsPipe& pipe;
        ~TurnEnds() {
            {
                std::lock_guard<std::mutex> lock(pipe.writingMutex);
                pipe.writing = false;
            }
            pipe.writingFree.notify_one();
        }
    } turnEnds{*this};
    std::size_t done = 0;
    while (done < text.size()) {
        if (closed) throw PipeClosed(WhyClosed());
        const ssize_t wrote = ::write(commands.Get(), text.data() + done, text.size() - done);
        if (wrote > 0) {
            done += static_cast<std::size_t>(wrote);
            continue;
        }
        // EINTR retries at once, and EAGAIN waits for room with poll.
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const PipeClock::duration left = deadline - PipeClock::now();
            if (left <= PipeClock::duration::zero()) {
                // Bytes already written cannot be taken back, so a partial command closes the pipe
                // for every user; with nothing written, the pipe stays usable.
                if (done > 0) Close("a command was cut short: Chromium stopped reading its pipe");
                throw CallTimeOut("Chromium does not read its commands");
            }
            pollfd writable{commands.Get(), POLLOUT, 0};
            ::poll(&writable, 1, Milliseconds(left));
            continue;
        }
        // Any other error, or a write of 0 bytes, closes the pipe with errno's text.
        Close(ErrnoText("writing to Chromium failed"));
        throw PipeClosed(WhyClosed());
    }
}

void DevToolsPipe::Route(const std::string& session, const std::shared_ptr<Mailbox>& box) {
    std::lock_guard<std::mutex> lock(mutex);
    // A second Route for the same session replaces the earlier mailbox, which is held weakly as in
    // waiting.
    sessions[session] = box;
}

void DevToolsPipe::Unroute(const std::string& session) {
    std::lock_guard<std::mutex> lock(mutex);
    sessions.erase(session);
}

std::optional<Json> DevToolsPipe::Next(Mailbox& box, PipeClock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex);
    // Returns on a message, on close or at the deadline; messages already queued are still handed
    // out after close.
    arrived.wait_until(lock, deadline, [&] { return !box.messages.empty() || closed; });
    if (!box.messages.empty()) {
        Json message = std::move(box.messages.front());
        box.messages.pop_front();
        return message;
    }
    if (closed) throw PipeClosed(whyClosed);
    return std::nullopt;
}

Json DevToolsPipe::Call(const std::string& method, const Json& params, PipeClock::time_point deadline) {
    const std::shared_ptr<Mailbox> box = OpenMailbox();
    const long id = Send(box, method, params, std::string(), deadline);
    for (;;) {
        std::optional<Json> answer = Next(*box, deadline);
        if (!answer) {
            std::lock_guard<std::mutex> lock(mutex);
            waiting.erase(id);
            throw CallTimeOut(method + " was not answered in time");
        }
        const auto answered = answer->find("id");
        // Only an integer id equal to this call's id ends the wait; any other message in the box
        // is skipped.
        if (answered != answer->end() && answered->is_number_integer() && answered->get<long>() == id)
            return ResultOf(*answer, method);
    }
}

void DevToolsPipe::Read() {
    std::string buffer;
    std::size_t scanned = 0;
    // buffer holds the bytes after the last NUL, and scanned marks how far it was already
    // searched, so each byte is searched for a NUL only once.
    std::vector<char> chunk(Render::kReadChunk);
    for (;;) {
        pollfd watched[2] = {{events.Get(), POLLIN, 0}, {wake.Get(), POLLIN, 0}};
        if (::poll(watched, 2, -1) < 0) {
            if (errno == EINTR) continue;
            Close(ErrnoText("waiting for Chromium failed"));
            return;
        }
        // The wake signal wins even when Chromium has data pending, so stopping never waits on the
        // pipe.
        if (watched[1].revents != 0) return;  // stopping
        if (watched[0].revents == 0) continue;
        const ssize_t got = ::read(events.Get(), chunk.data(), chunk.size());
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            Close(ErrnoText("reading from Chromium failed"));
            return;
        }
        if (got == 0) {
            Close("Chromium closed its end of the DevTools pipe");
            return;
        }
        buffer.append(chunk.data(), static_cast<std::size_t>(got));
        std::size_t start = 0;
        // Each NUL ends one message. With the buffer {a}\0{b}\0{c, two messages are dispatched,
        // start ends at 8, and {c stays for the next read.
        for (std::size_t end; (end = buffer.find('\0', scanned)) != std::string::npos; scanned = start) {
            Dispatch(buffer.substr(start, end - start));
            start = end + 1;
        }
        buffer.erase(0, start);
        // The rest holds no NUL, so the next search starts at the first new byte.
        scanned = buffer.size();
    }
}

void DevToolsPipe::Dispatch(const std::string& text) {
    // Parsing without exceptions gives a discarded value on bad input; only then is the text
    // repaired and parsed a second time.
    Json message = Json::parse(text, nullptr, false);
    if (message.is_discarded()) message = Json::parse(RepairLoneSurrogates(text), nullptr, false);
    if (message.is_discarded() || !message.is_object()) {
        TARV_LOG(ServerLogger(), log4cplus::WARN_LOG_LEVEL, Render::kSource,
                 "dropped an unreadable message of " << text.size() << " bytes from Chromium");
        return;
    }
    std::shared_ptr<Mailbox> box;
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto id = message.find("id");
        // A message with an integer id is an answer. It reaches at most one mailbox and its entry
        // is removed, so a second answer with the same id is dropped.
        if (id != message.end() && id->is_number_integer()) {
            const auto found = waiting.find(id->get<long>());
            if (found == waiting.end()) return;  // an answer nobody waits for
            box = found->second.lock();
            waiting.erase(found);
        } else {
            const auto method = message.find("method");
            if (method == message.end() || !method->is_string()) return;
            std::string session;
            const auto sessionId = message.find("sessionId");
            if (sessionId != message.end() && sessionId->is_string()) {
                session = sessionId->get<std::string>();
            } else if (*method == "Target.detachedFromTarget") {
                // Told to the browser; meant for the session that went away.
                const auto params = message.find("params");
                // A detachedFromTarget event without a top-level sessionId is routed by the
                // sessionId in its params, so the owner of the detached session learns of it.
                if (params != message.end() && params->is_object() && params->contains("sessionId") &&
                    (*params)["sessionId"].is_string())
                    session = (*params)["sessionId"].get<std::string>();
            }
            // Events with no session, and events of sessions nobody routed, are dropped.
            if (session.empty()) return;
            const auto routed = sessions.find(session);
            if (routed == sessions.end()) return;
            box = routed->second.lock();
        }
        // A mailbox whose owner let it go has expired here, and the message is dropped.
        if (!box) return;
        box->messages.push_back(std::move(message));
    }
    // notify_all is used because several callers wait on the one condition variable, each for its
    // own mailbox.
    arrived.notify_all();
}

Json ResultOf(const Json& answer, const std::string& method) {
    const auto error = answer.find("error");
    if (error != answer.end()) {
        std::string text = error->dump(-1, ' ', false, Json::error_handler_t::replace);
        // The error's message string is preferred; otherwise the whole error value is dumped into
        // the text.
        if (error->is_object() && error->contains("message") && (*error)["message"].is_string())
            text = (*error)["message"].get<std::string>();
        throw CallFailed(method + ": " + text);
    }
    const auto result = answer.find("result");
    // An answer with neither error nor result gives an empty object.
    return result != answer.end() ? *result : Json::object();
}

std::string RepairLoneSurrogates(const std::string& text) {
    std::string repaired;
    repaired.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        // A backslash as the last character is copied as it is.
        if (text[at] != '\\' || at + 1 >= text.size()) {
            repaired.push_back(text[at++]);
            continue;
        }
        const long unit = EscapedUnit(text, at);
        if (unit < 0) {  // another escape: copy it whole, so that \\u stays text
            repaired.append(text, at, 2);
            at += 2;
            continue;
        }
        if (High(unit) && Low(EscapedUnit(text, at + kEscapeLength))) {
            repaired.append(text, at, 2 * kEscapeLength);
            at += 2 * kEscapeLength;
        } else if (High(unit) || Low(unit)) {
            repaired.append(kReplacementEscape);
            at += kEscapeLength;
        } else {
            repaired.append(text, at, kEscapeLength);
            at += kEscapeLength;
        }
    }
    return repaired;
}

std::string Base64Encode(const std::string& bytes) {
    std::string text;
    // Every 3 input bytes become 4 characters, rounded up, so 4 bytes reserve 8.
    text.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t at = 0; at < bytes.size(); at += 3) {
        const std::size_t count = std::min<std::size_t>(3, bytes.size() - at);
        std::uint32_t group = 0;
        for (std::size_t i = 0; i < 3; ++i)
            group = (group << 8) | (i < count ? static_cast<unsigned char>(bytes[at + i]) : 0u);
        for (std::size_t i = 0; i < 4; ++i)
            text.push_back(i <= count ? kBase64Alphabet[(group >> (18 - 6 * i)) & 0x3F] : '=');
    }
    return text;
}

std::string Base64Decode(const std::string& text) {
    std::string bytes;
    bytes.reserve(text.size() / 4 * 3);
    std::uint32_t group = 0;
    int bits = 0;
    std::size_t padding = 0;
    // Each character adds 6 bits, and a byte is emitted whenever 8 have gathered; bits shifted
    // past the top of group are never read. "TWE=" yields 77 ('M') after W and 97 ('a') after E,
    // and its 2 leftover bits are dropped.
    for (char c : text) {
        if (c == '=') {
            ++padding;
            continue;
        }
        const int value = Base64Value(c);
        // A data character after any '=' is rejected, so padding can only end the text.
        if (value < 0 || padding > 0) throw std::invalid_argument("not Base64");
        group = (group << 6) | static_cast<std::uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<char>((group >> bits) & 0xFF));
        }
    }
    // Length and padding are checked after the loop: the text must be whole 4-character groups
    // with at most two '='.
    if (padding > 2 || (text.size() % 4) != 0) throw std::invalid_argument("not Base64");
    return bytes;
}

}  // namespace detail
}  // namespace Server
}  // namespace Tarv
