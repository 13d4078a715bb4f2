// The options dict of Push turned into the request options map, driven by the
// option tags: the options with a default always, at it when the dict has
// none; those that travel when given only when given; each of its tag's type.
#include <Python.h>

#include <map>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <boost/lexical_cast.hpp>
#include <boost/numeric/conversion/converter_policies.hpp>
#include <boost/python/dict.hpp>
#include <boost/python/errors.hpp>
#include <boost/python/extract.hpp>
#include <boost/python/handle.hpp>

#include "module/OptionConversion.hpp"
#include "protocol/DefaultOptions.hpp"

namespace Tarv {
namespace Module {
namespace {

namespace bp = boost::python;

// The interpreter of this program, for its whole run.
struct Interpreter {
    // Py_InitializeEx(0) starts Python without installing its signal handlers; as a global object,
    // this runs before any test and the interpreter is finalized only when the program exits.
    Interpreter() { Py_InitializeEx(0); }
    ~Interpreter() { Py_FinalizeEx(); }
} interpreter;

// The dict a Python expression gives.
bp::dict Dict(const char* expression) {
    bp::dict globals;
    // The expression is evaluated with one fresh dict as both globals and locals, so names such as
    // object() resolve through the builtins; a null result from PyRun_String makes the handle
    // throw error_already_set, with the Python error still set.
    bp::object made(bp::handle<>(PyRun_String(expression, Py_eval_input, globals.ptr(), globals.ptr())));
    // The expression must give a dict; extracting anything else fails in the binding library
    // rather than returning an empty dict.
    return bp::extract<bp::dict>(made);
}

// Each option of the map as "type:text", the types those of the tags.
std::map<std::string, std::string> Typed(const Browser::RequestOptions& options) {
    std::map<std::string, std::string> typed;
    for (const auto& option : options) {
        const boost::any& value = option.second;
        // The pointer form of any_cast returns null on a type mismatch, so bool, int and
        // std::string are tried in turn; any other stored type, such as a long or a const char*,
        // shows as "another type" and fails the comparison instead of throwing.
        if (const bool* flag = boost::any_cast<bool>(&value))
            typed[option.first] = std::string("bool:") + (*flag ? "1" : "0");
        else if (const int* number = boost::any_cast<int>(&value))
            typed[option.first] = "int:" + boost::lexical_cast<std::string>(*number);
        else if (const std::string* text = boost::any_cast<std::string>(&value))
            typed[option.first] = "string:" + *text;
        else
            typed[option.first] = "another type";
    }
    return typed;
}

// The map starts empty, so every entry in the result comes from the conversion of the dict.
Browser::RequestOptions Converted(const char* expression) {
    Browser::RequestOptions map;
    ForEach(Dict(expression), TransformToMap{map});
    return map;
}

// The nine options expected for an empty dict, each with its tag's type; the string options
// default to empty text.
const std::map<std::string, std::string> kDefaults = {
    {"snapshot", "bool:1"}, {"coordinate", "bool:0"}, {"keep", "int:2000"},
    {"lumo", "bool:0"},     {"delay", "int:100"},     {"post", "string:"},
    {"script", "string:"},  {"cookie", "string:"},    {"disable", "string:"},
};

// Overlays `changed` on the defaults; a key the defaults lack, such as "headers", is added, giving
// ten entries.
std::map<std::string, std::string> DefaultsWith(const std::map<std::string, std::string>& changed) {
    std::map<std::string, std::string> options = kDefaults;
    for (const auto& option : changed) options[option.first] = option.second;
    return options;
}

struct Case {
    const char* dict;
    std::map<std::string, std::string> expected;
};

class ConvertedOptions : public ::testing::TestWithParam<Case> {};

TEST_P(ConvertedOptions, AreTheNineAtTheirDefaultsAndWhatIsGiven) {
    EXPECT_EQ(Typed(Converted(GetParam().dict)), GetParam().expected) << GetParam().dict;
}

// The cases show that keys match only exactly (wrong case, a trailing space and unknown keys are
// ignored), that 0 and 7 become bools by truth, that the int limits pass through, that bytes and
// unicode both become std::string with the Python escape arriving as UTF-8, and that headers,
// method and redirect appear only when given.
INSTANTIATE_TEST_SUITE_P(
    TheNineAndTheExtensions, ConvertedOptions,
    ::testing::Values(
        Case{"{}", kDefaults}, Case{"{'lumo': True}", DefaultsWith({{"lumo", "bool:1"}})},
        Case{"{'Lumo': True, 'SNAPSHOT': False, 'lumo ': 1, 'extra': object()}", kDefaults},
        Case{"{'snapshot': 0, 'coordinate': 7}", DefaultsWith({{"snapshot", "bool:0"}, {"coordinate", "bool:1"}})},
        Case{"{'keep': -1, 'delay': 2147483647}", DefaultsWith({{"keep", "int:-1"}, {"delay", "int:2147483647"}})},
        Case{"{'post': b'a=1', 'cookie': 'k=v', 'script': '\\u00fc'}",
             DefaultsWith({{"post", "string:a=1"}, {"cookie", "string:k=v"}, {"script", "string:\xc3\xbc"}})},
        Case{"{'headers': 'X-A: 1', 'method': 'PUT', 'redirect': False}",
             DefaultsWith({{"headers", "string:X-A: 1"}, {"method", "string:PUT"}, {"redirect", "bool:0"}})},
        Case{"{'redirect': 1, 'keep': 0}", DefaultsWith({{"redirect", "bool:1"}, {"keep", "int:0"}})}));

// A value of the wrong type raises the binding library's TypeError.
class WrongType : public ::testing::TestWithParam<const char*> {};

TEST_P(WrongType, RaisesTypeError) {
    EXPECT_THROW(Converted(GetParam()), bp::error_already_set) << GetParam();
    // The thrown error_already_set leaves the Python error pending, so its type can be checked
    // here; PyErr_Clear stops it leaking into the next case.
    EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_TypeError)) << GetParam();
    PyErr_Clear();
}

// Each value has a Python type its option's tag refuses: a str for an int, an int for a str, a
// float for an int, a str for a bool, and None for a str.
INSTANTIATE_TEST_SUITE_P(TheNineAndTheExtensions, WrongType,
                         ::testing::Values("{'keep': '2000'}", "{'post': 1}", "{'delay': 1.5}", "{'lumo': 'yes'}",
                                           "{'headers': 5}", "{'method': None}", "{'redirect': 'no'}"));

TEST(OptionConversion, AnEmptyDictGivesWhatANativeCallerSendsByDefault) {
    // Ties the empty-dict result to the native defaults, so kDefaults and DefaultRequestOptions
    // cannot drift apart unnoticed.
    EXPECT_EQ(Typed(Converted("{}")), Typed(Browser::DefaultRequestOptions()));
}

TEST(OptionConversion, AnIntOutsideThe32BitRangeIsTheNumericConversionError) {
    // 2**31 is one above the int maximum and -2**70 far below its minimum; these escape as the
    // numeric converter's overflow exceptions, not as a Python TypeError.
    EXPECT_THROW(Converted("{'keep': 2**31}"), boost::numeric::positive_overflow);
    EXPECT_THROW(Converted("{'delay': -2**70}"), boost::numeric::negative_overflow);
}

}  // namespace
}  // namespace Module
}  // namespace Tarv
