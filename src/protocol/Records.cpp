/*
 * Builds the records shared with the browser server and copies its answers back into process
 * memory. The Request constructor copies url and ticket into segment strings and constructs a
 * named option map beside the record. It writes each option into that map as text, after a
 * compile-time walk over the known option tags finds the option's type. DiscardOptionMap destroys
 * the map under the same name. ServerResult starts as four empty segment strings, and CopyResult
 * turns one into a process-local Result.
 */
#include "protocol/Records.hpp"

#include <cstring>
#include <stdexcept>

#include <boost/lexical_cast.hpp>

#include "protocol/Names.hpp"

namespace Tarv {
namespace Browser {

// The records are not standard-layout (their strings have constructors), but
// GCC lays them out in declaration order; offsetof checks that order.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(Request, url) == 0, "Request::url first");
// Each ShmString is 32 bytes, so the fields step by 32, and the pointer at 64 ends at the 72 bytes
// asserted for Request.
static_assert(offsetof(Request, ticket) == 32, "Request::ticket second");
static_assert(offsetof(Request, options) == 64, "Request::options third");
static_assert(offsetof(ServerResult, url) == 0, "ServerResult::url first");
static_assert(offsetof(ServerResult, lastModified) == 32, "ServerResult::lastModified second");
static_assert(offsetof(ServerResult, src) == 64, "ServerResult::src third");
static_assert(offsetof(ServerResult, snapshot) == 96, "ServerResult::snapshot fourth");
#pragma GCC diagnostic pop

template <class TagT>
void Request::PutIntoInterprocessOptionMap::operator()() const {
    // A stored value of another type throws bad_any_cast, which the constructor reports as
    // invalid_argument; lexical_cast then renders it as text, e.g. an int 30 becomes "30".
    const typename TagT::type& native = boost::any_cast<const typename TagT::type&>(position->second);
    const std::string text = boost::lexical_cast<std::string>(native);
    value.assign(text.data(), text.size());
    key.assign(position->first.data(), position->first.size());
    options->insert(std::pair<ShmString, ShmString>(key, value));
}

Request::Request(const Segment& segment, const std::string& u, const std::string& t, const RequestOptions& opts)
    : url(u.data(), u.size(), ShmString::allocator_type(segment.get_segment_manager())),
      ticket(t.data(), t.size(), ShmString::allocator_type(segment.get_segment_manager())),
      options(nullptr) {
    // The name depends only on the ticket, so other processes can find the map; construct fails if
    // that name already exists.
    const std::string mapName = Protocol::OptionMapName("Request", ticket.c_str());
    options = segment.get_segment_manager()->construct<OptionMap>(mapName.c_str())(segment);

    using Seq = Option::Known;
    using First = boost::mpl::begin<Seq>::type;
    using EndIt = boost::mpl::end<Seq>::type;
    for (RequestOptions::const_iterator entry = opts.begin(); entry != opts.end(); ++entry) {
        ShmString key(ShmString::allocator_type(segment.get_segment_manager()));
        ShmString value(ShmString::allocator_type(segment.get_segment_manager()));
        try {
            // The returned flag is dropped, so a key that matches no known tag inserts nothing and
            // raises nothing.
            ApplyOptions<Seq, First, boost::is_same<First, EndIt>::value, 0>()(
                PutIntoInterprocessOptionMap{entry, options, key, value});
        } catch (...) {
            // Any failure, allocation in the segment included, names the key; the map constructed
            // above stays until DiscardOptionMap removes it.
            throw std::invalid_argument("Illegal option or option value: " + entry->first);
        }
    }
}

void Request::DiscardOptionMap(Segment& segment, const std::string& ticket) {
    const std::string mapName = Protocol::OptionMapName("Request", ticket.c_str());
    segment.destroy<OptionMap>(mapName.c_str());
}

ServerResult::ServerResult(const Segment& segment)
    : url(ShmString::allocator_type(segment.get_segment_manager())),
      lastModified(ShmString::allocator_type(segment.get_segment_manager())),
      src(ShmString::allocator_type(segment.get_segment_manager())),
      snapshot(ShmString::allocator_type(segment.get_segment_manager())) {}

// The size test runs first, so memcmp reads only bytes that exist; "DEA" or "DEADX" are not dead.
bool IsDeadResult(const ServerResult& record) {
    return record.lastModified.size() == 4 && std::memcmp(record.lastModified.data(), kDeadMark, 4) == 0;
}

// A zero snapSize gives an empty snapshot without reading snap; the other three texts stop at
// their first NUL.
Result::Result(const char* u, const char* lm, const char* s, const char* snap, std::uint64_t snapSize,
               ResponseDetails d)
    : url(u),
      lastModified(lm),
      src(s),
      snapshot(snapSize ? std::string(snap, snapSize) : std::string()),
      details(std::move(d)) {}

// c_str cuts the three texts at a NUL, while data and size keep every snapshot byte.
Result CopyResult(const ServerResult& record, ResponseDetails details) {
    return Result(record.url.c_str(), record.lastModified.c_str(), record.src.c_str(), record.snapshot.data(),
                  record.snapshot.size(), std::move(details));
}

}  // namespace Browser
}  // namespace Tarv
