#include "module/Module.hpp"

#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include <boost/mpl/size.hpp>
#include <boost/python.hpp>

#include <log4cplus/logger.h>

#include "browser/Errors.hpp"
#include "browser/TimeOutException.hpp"
#include "config/Forwarding.hpp"
#include "kernel/Facade.hpp"
#include "module/OptionConversion.hpp"
#include "module/detail/LogSink.hpp"
#include "module/detail/Registry.hpp"
#include "module/detail/Values.hpp"
#include "protocol/Names.hpp"
#include "protocol/Records.hpp"

namespace bp = boost::python;
using Tarv::Browser::Result;
using Tarv::Module::detail::BytesToPython;
using Tarv::Module::detail::Errors;
using Tarv::Module::detail::TextFromPython;
using Tarv::Module::detail::TextToPython;

namespace {

// Releases the interpreter lock for its lifetime; re-acquires it on the way
// out, also when an error leaves, before the error reaches the interpreter.
//
// A thread coming back while the interpreter finalizes (a daemon thread whose
// Pop returns during the exit) must not take the lock: the interpreter would
// end the thread with pthread_exit, whose unwinding through this noexcept
// destructor aborts the process. It waits instead for the exit to end it.
class ReleaseInterpreterLock {
public:
    ReleaseInterpreterLock() : state(PyEval_SaveThread()) {}
    ~ReleaseInterpreterLock() {
        while (_Py_IsFinalizing()) pause();
        PyEval_RestoreThread(state);
    }
    ReleaseInterpreterLock(const ReleaseInterpreterLock&) = delete;
    ReleaseInterpreterLock& operator=(const ReleaseInterpreterLock&) = delete;

private:
    PyThreadState* state;
};

// Text of a Result argument: str or bytes, up to its first NUL. None stands
// for no text and is an error.
std::string ResultText(const char* argument, const bp::object& value) {
    if (value.is_none()) throw std::invalid_argument(std::string("Result: ") + argument + " is None");
    const std::string text = TextFromPython(value);
    return std::string(text.c_str());
}

// Header texts travel as bytes and reach Python as ISO-8859-1, the HTTP
// convention; a str given back is encoded the same way.
std::string HeaderText(const bp::object& value) {
    if (PyUnicode_Check(value.ptr())) {
        bp::handle<> encoded(PyUnicode_AsEncodedString(value.ptr(), "latin-1", "strict"));
        return std::string(PyBytes_AS_STRING(encoded.get()), PyBytes_GET_SIZE(encoded.get()));
    }
    return TextFromPython(value);
}

bp::object HeaderToPython(const std::string& text) {
    return bp::object(bp::handle<>(PyUnicode_DecodeLatin1(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr)));
}

// Two items of a pair given to the constructor (a tuple or list of two).
std::pair<bp::object, bp::object> Pair(const char* argument, const bp::object& item) {
    if (bp::len(item) != 2) {
        PyErr_Format(PyExc_ValueError, "Result: every item of %s must be a pair", argument);
        bp::throw_error_already_set();
    }
    return {item[0], item[1]};
}

// The names of the source forms in Python.
constexpr const char* kSourceForms[] = {"sent", "decoded", "document"};

Tarv::Browser::SourceForm SourceFormFromPython(const bp::object& value) {
    const std::string name = TextFromPython(value);
    for (std::size_t form = 0; form < sizeof kSourceForms / sizeof kSourceForms[0]; ++form)
        if (name == kSourceForms[form]) return static_cast<Tarv::Browser::SourceForm>(form);
    PyErr_Format(PyExc_ValueError, "Result: _sourceForm must be \"sent\", \"decoded\" or \"document\", not \"%s\"",
                 name.c_str());
    bp::throw_error_already_set();
    throw;  // not reached
}

Tarv::Browser::ResponseDetails MakeDetails(int status, const bp::object& statusLine, const bp::object& headers,
                                           const bp::object& redirects, double elapsed, const bp::object& engine,
                                           bool complete, const bp::object& reason, const bp::object& sourceForm,
                                           const bp::object& removedEncoding) {
    Tarv::Browser::ResponseDetails details;
    details.status = status;
    details.statusLine = HeaderText(statusLine);
    for (bp::stl_input_iterator<bp::object> item(headers), end; item != end; ++item) {
        const std::pair<bp::object, bp::object> pair = Pair("_headers", *item);
        details.headers.emplace_back(HeaderText(pair.first), HeaderText(pair.second));
    }
    for (bp::stl_input_iterator<bp::object> item(redirects), end; item != end; ++item) {
        const std::pair<bp::object, bp::object> pair = Pair("_redirects", *item);
        details.redirects.push_back(Tarv::Browser::Redirect{TextFromPython(pair.first), bp::extract<int>(pair.second)});
    }
    if (!(elapsed >= 0)) {
        PyErr_SetString(PyExc_ValueError, "Result: _elapsed must not be negative");
        bp::throw_error_already_set();
    }
    details.elapsedUs = static_cast<std::int64_t>(elapsed * 1e6 + 0.5);
    details.engine = TextFromPython(engine);
    details.complete = complete;
    details.reason = TextFromPython(reason);
    details.source = SourceFormFromPython(sourceForm);
    details.removedEncoding = TextFromPython(removedEncoding);
    return details;
}

boost::shared_ptr<Result> MakeResult(const bp::object& url, const bp::object& lastModified, const bp::object& src,
                                     const bp::object& snapshot, unsigned long snapshotSize, int status,
                                     const bp::object& statusLine, const bp::object& headers,
                                     const bp::object& redirects, double elapsed, const bp::object& engine,
                                     bool complete, const bp::object& reason, const bp::object& sourceForm,
                                     const bp::object& removedEncoding) {
    const std::string u = ResultText("_url", url);
    const std::string lm = ResultText("_lastModified", lastModified);
    const std::string s = ResultText("_src", src);
    std::string bytes;
    if (snapshot.is_none()) {
        if (snapshotSize != 0) throw std::invalid_argument("Result: _snapshot is None");
    } else {
        bytes = TextFromPython(snapshot);
    }
    if (snapshotSize > bytes.size()) {
        PyErr_Format(PyExc_ValueError, "Result: _snapshotSize %lu exceeds the %zu bytes of _snapshot", snapshotSize,
                     bytes.size());
        bp::throw_error_already_set();
    }
    return boost::shared_ptr<Result>(new Result(u.c_str(), lm.c_str(), s.c_str(), bytes.data(), snapshotSize,
                                                MakeDetails(status, statusLine, headers, redirects, elapsed, engine,
                                                            complete, reason, sourceForm, removedEncoding)));
}

bp::object ResultUrl(const Result& r) {
    return TextToPython(r.url);
}
bp::object ResultLastModified(const Result& r) {
    return TextToPython(r.lastModified);
}
bp::object ResultSrc(const Result& r) {
    return TextToPython(r.src);
}
bp::object ResultSnapshot(const Result& r) {
    return BytesToPython(r.snapshot);
}
int ResultStatus(const Result& r) {
    return r.details.status;
}
bp::object ResultStatusLine(const Result& r) {
    return HeaderToPython(r.details.statusLine);
}
bp::list ResultHeaders(const Result& r) {
    bp::list headers;
    for (const auto& header : r.details.headers)
        headers.append(bp::make_tuple(HeaderToPython(header.first), HeaderToPython(header.second)));
    return headers;
}
bp::list ResultRedirects(const Result& r) {
    bp::list redirects;
    for (const auto& redirect : r.details.redirects)
        redirects.append(bp::make_tuple(TextToPython(redirect.url), redirect.status));
    return redirects;
}
double ResultElapsed(const Result& r) {
    return static_cast<double>(r.details.elapsedUs) / 1e6;
}
bp::object ResultEngine(const Result& r) {
    return TextToPython(r.details.engine);
}
bool ResultComplete(const Result& r) {
    return r.details.complete;
}
bp::object ResultReason(const Result& r) {
    return TextToPython(r.details.reason);
}
bp::object ResultSourceForm(const Result& r) {
    return TextToPython(kSourceForms[static_cast<std::size_t>(r.details.source)]);
}
bp::object ResultRemovedEncoding(const Result& r) {
    return HeaderToPython(r.details.removedEncoding);
}

}  // namespace

// The ticket as a str (its text up to the first NUL).
struct StringPointerToPyString {
    static PyObject* convert(const boost::shared_ptr<std::string>& ticket) {
        const char* text = ticket ? ticket->c_str() : "";
        return PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)), "surrogateescape");
    }
};

boost::shared_ptr<std::string> PushWrap(const bp::object& url, bool wait, unsigned long pid, const bp::dict& options) {
    const std::string nativeUrl = TextFromPython(url);
    Tarv::Browser::RequestOptions map;
    map.reserve(boost::mpl::size<Tarv::Browser::Option::Known>::value);
    Tarv::Module::ForEach(options, Tarv::Module::TransformToMap{map});
    ReleaseInterpreterLock unlocked;
    return Push(nativeUrl, wait, pid, map);
}

boost::shared_ptr<Result> PopWrap(const bp::object& url, const bp::object& ticket) {
    const std::string nativeUrl = TextFromPython(url);
    const std::string nativeTicket = TextFromPython(ticket);
    ReleaseInterpreterLock unlocked;
    return Pop(nativeUrl, nativeTicket);
}

bool ConfigLoggerWrap(const bp::object& name, const bp::object& level, const bp::object& file) {
    const std::string n = TextFromPython(name), l = TextFromPython(level), f = TextFromPython(file);
    ReleaseInterpreterLock unlocked;
    return ConfigLogger(n, l, f);
}

bp::tuple LastPushFailureWrap() {
    const PushFailure failure = LastPushFailure();
    const char* kind = failure.kind == PushFailure::Kind::ServerGone ? "gone"
                       : failure.kind == PushFailure::Kind::Refused  ? "refused"
                                                                     : "";
    return bp::make_tuple(std::string(kind), TextToPython(failure.text));
}

std::int32_t RaiseBoundWrap(std::int32_t bound) {
    ReleaseInterpreterLock unlocked;
    return RaiseBound(bound);
}

std::int32_t BoundWrap() {
    boost::shared_ptr<ClientBlocker> gate = blocker;
    return gate ? gate->Bound() : 0;
}

// The names of server `pid`'s named objects, and the prefixes of everything
// it and its requests' tickets make, as Boost.Interprocess takes them: the one
// source of these names for Python.
bp::dict ServerNamesWrap(long pid) {
    const Tarv::Browser::Protocol::ServerNames names = Tarv::Browser::Protocol::ServerNames::For(pid);
    bp::dict found;
    found["ready"] = names.ready;
    found["requestSegment"] = names.requestSegment;
    found["requestChannelMutex"] = names.channelMutex;
    found["requestChannelCondition"] = names.channelCondition;
    found["serverPrefix"] = Tarv::Browser::Protocol::ServerPrefix(pid);
    found["ticketPrefix"] = Tarv::Browser::Protocol::TicketPrefix(pid);
    return found;
}

// Sets the registry's log sink (None: drop every record from now on) and
// hands it what was kept; true when the module's records are forwarded at all.
bool ForwardLogWrap(const bp::object& sink) {
    Tarv::Module::detail::Registry().attr(Tarv::Module::detail::kLogSinkAttribute) = sink;
    if (sink.is_none()) Tarv::Module::detail::StopForwarding();
    // log4cplus's locks are taken without the interpreter lock: a thread
    // holding them may be waiting for it to forward a record.
    ReleaseInterpreterLock unlocked;
    if (!sink.is_none()) Tarv::Logging::SetForwardSink(&Tarv::Module::detail::ForwardToPython);
    Tarv::Logging::DeliverForwarded();
    return Tarv::Logging::ForwardingActive();
}

// Keeps a log4cplus logger's level in step with Python's: `level` is a
// Python level number. Nothing changes when the records are not forwarded.
bool SetLogLevelWrap(const bp::object& name, int level) {
    const std::string n = TextFromPython(name);
    ReleaseInterpreterLock unlocked;
    if (!Tarv::Logging::ForwardingActive()) return false;
    log4cplus::Logger logger = n.empty() ? log4cplus::Logger::getRoot() : log4cplus::Logger::getInstance(n);
    logger.setLogLevel(Tarv::Module::detail::Log4cplusLevel(level));
    return true;
}

// Errors reach Python with their native text: the client's failures as the
// registry's classes, every other error as the RuntimeError it always was.
void translateEx(const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
}

void translateTimeOut(const Tarv::Browser::TimeOutException& e) {
    PyErr_SetString(Errors().timeout, e.what());
}

void translateServerGone(const Tarv::Browser::ServerGoneException& e) {
    PyErr_SetString(Errors().serverGone, e.what());
}

void translateDeadResult(const Tarv::Browser::DeadResultException& e) {
    PyObject* const error = PyObject_CallFunction(Errors().deadResult, "s", e.what());
    if (!error) return;  // its own error (no memory) is set
    bp::object owned{bp::handle<>(error)};
    if (PyObject_SetAttrString(error, "url", TextToPython(e.url).ptr()) != 0 ||
        PyObject_SetAttrString(error, "reason", TextToPython(e.reason).ptr()) != 0)
        return;
    PyErr_SetObject(Errors().deadResult, error);
}

namespace {

// The binding library's converter registry is one per process, keyed by C++
// type: when the other deliverable is already loaded, its registrations for
// these same types serve this module too, and registering them again would
// only warn. The found registration, or null.
const bp::converter::registration* Registered(bp::type_info type) {
    const bp::converter::registration* found = bp::converter::registry::query(type);
    return found && (found->m_class_object || found->m_to_python) ? found : nullptr;
}

void RegisterResult() {
    if (const bp::converter::registration* known = Registered(bp::type_id<Result>())) {
        bp::scope().attr("Result") = bp::object(bp::handle<>(bp::borrowed(known->get_class_object())));
        return;
    }
    bp::scope resultScope =
        bp::class_<Result, boost::shared_ptr<Result>>("Result", bp::no_init)
            .def("__init__",
                 bp::make_constructor(
                     &MakeResult, bp::default_call_policies(),
                     (bp::arg("_url"), bp::arg("_lastModified"), bp::arg("_src"), bp::arg("_snapshot"),
                      bp::arg("_snapshotSize"), bp::arg("_status") = 0, bp::arg("_statusLine") = std::string(),
                      bp::arg("_headers") = bp::tuple(), bp::arg("_redirects") = bp::tuple(), bp::arg("_elapsed") = 0.0,
                      bp::arg("_engine") = std::string(), bp::arg("_complete") = true,
                      bp::arg("_reason") = std::string(), bp::arg("_sourceForm") = std::string("sent"),
                      bp::arg("_removedEncoding") = std::string())))
            .add_property("lastModified", &ResultLastModified)
            .add_property("snapshot", &ResultSnapshot)
            .add_property("src", &ResultSrc)
            .add_property("url", &ResultUrl)
            .add_property("status", &ResultStatus)
            .add_property("statusLine", &ResultStatusLine)
            .add_property("headers", &ResultHeaders)
            .add_property("redirects", &ResultRedirects)
            .add_property("elapsed", &ResultElapsed)
            .add_property("engine", &ResultEngine)
            .add_property("complete", &ResultComplete)
            .add_property("reason", &ResultReason)
            .add_property("sourceForm", &ResultSourceForm)
            .add_property("removedEncoding", &ResultRemovedEncoding);
}

}  // namespace

void Tarv::Module::Register() {
    bp::docstring_options noDocstrings(false, false, false);

    Tarv::Module::detail::RegisterErrorClasses();
    RegisterResult();

    bp::def("ConfigLogger", &ConfigLoggerWrap,
            (bp::arg("name") = std::string(), bp::arg("logLevel") = std::string("INFO"),
             bp::arg("logFile") = std::string()));
    bp::def("Pop", &PopWrap, (bp::arg("url"), bp::arg("ticket")));
    bp::def("Push", &PushWrap,
            (bp::arg("url"), bp::arg("wait") = true, bp::arg("pid") = 0ul, bp::arg("options") = bp::dict()));

    bp::def("LastPushFailure", &LastPushFailureWrap);
    bp::def("RaiseBound", &RaiseBoundWrap, (bp::arg("bound")));
    bp::def("Bound", &BoundWrap);
    bp::def("ForwardLog", &ForwardLogWrap, (bp::arg("sink")));
    bp::def("SetLogLevel", &SetLogLevelWrap, (bp::arg("name"), bp::arg("level")));
    bp::def("ServerNames", &ServerNamesWrap, (bp::arg("pid")));

    if (!Registered(bp::type_id<boost::shared_ptr<std::string>>()))
        bp::to_python_converter<boost::shared_ptr<std::string>, StringPointerToPyString>();

    // The translator registered last is tried first: the general one goes
    // first so that the specific ones get their exceptions.
    bp::register_exception_translator<std::exception>(&translateEx);
    bp::register_exception_translator<Tarv::Browser::TimeOutException>(&translateTimeOut);
    bp::register_exception_translator<Tarv::Browser::ServerGoneException>(&translateServerGone);
    bp::register_exception_translator<Tarv::Browser::DeadResultException>(&translateDeadResult);

    bp::scope().attr("_registry") = Tarv::Module::detail::Registry();
}
