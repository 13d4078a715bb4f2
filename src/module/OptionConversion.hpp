// Turns the Python options dict into the native request options map, driven
// by the option tag list: for every tag, in list order, the dict's value under
// the tag's key (or the tag's default) is converted to the tag's type. A tag
// without a default (the options passed only when given) is left out when the
// dict does not name it.
#pragma once

#include <string>
#include <type_traits>

#include <boost/mpl/begin_end.hpp>
#include <boost/mpl/deref.hpp>
#include <boost/mpl/next.hpp>
#include <boost/mpl/string.hpp>
#include <boost/python/borrowed.hpp>
#include <boost/python/dict.hpp>
#include <boost/python/errors.hpp>
#include <boost/type_traits/is_same.hpp>

#include "module/detail/Values.hpp"
#include "protocol/Options.hpp"

namespace Tarv {
namespace Module {

// Stores each converted option in the map, replacing any value there.
struct TransformToMap {
    Browser::RequestOptions& map;
    template <class T>
    void operator()(const std::string& key, const T& value) const {
        map[key] = boost::any(value);
    }
};

// The tag's key as an interned Python str, made once per process and kept
// for the process's life, so that a lookup creates no Python object. Called
// under the interpreter lock, which orders the calls; null with the Python
// error set when it cannot be made (no memory), and tried again next time.
template <class TagT>
PyObject* KeyObject() {
    static PyObject* key = nullptr;
    if (!key) key = PyUnicode_InternFromString(boost::mpl::c_str<typename TagT::key>::value);
    return key;
}

template <class TagT, class = void>
struct HasDefault : std::false_type {};
template <class TagT>
struct HasDefault<TagT, std::void_t<decltype(TagT::Default())>> : std::true_type {};

template <class Seq, class It, bool End, int N>
struct Apply {
    template <class Visitor>
    void operator()(const boost::python::dict& options, Visitor& visitor) const {
        using TagT = typename boost::mpl::deref<It>::type;
        using T = typename TagT::type;
        const std::string key = boost::mpl::c_str<typename TagT::key>::value;
        PyObject* const keyObject = KeyObject<TagT>();
        if (!keyObject) boost::python::throw_error_already_set();
        // Borrowed; null without an error when the dict has no such key (an
        // absent option takes the tag's default, which needs no conversion).
        PyObject* const value = PyDict_GetItemWithError(options.ptr(), keyObject);
        if (value)
            visitor(key, detail::FromPython<T>(boost::python::object(boost::python::borrowed(value))));
        else if (PyErr_Occurred())
            boost::python::throw_error_already_set();
        else
            VisitDefault<TagT>(key, visitor);
        using Next = typename boost::mpl::next<It>::type;
        Apply<Seq, Next, boost::is_same<Next, typename boost::mpl::end<Seq>::type>::value, N + 1>()(options, visitor);
    }

    template <class TagT, class Visitor>
    static void VisitDefault(const std::string& key, Visitor& visitor) {
        if constexpr (HasDefault<TagT>::value) visitor(key, typename TagT::type(TagT::Default()));
    }
};

template <class Seq, class It, int N>
struct Apply<Seq, It, true, N> {
    template <class Visitor>
    void operator()(const boost::python::dict&, Visitor&) const {}
};

// Requires the interpreter lock. A value of the wrong type raises TypeError
// (as a Python error); an int out of the 32-bit range raises the binding
// library's numeric conversion error.
template <class Visitor>
void ForEach(const boost::python::dict& options, Visitor visitor) {
    using Seq = Browser::Option::Known;
    using First = typename boost::mpl::begin<Seq>::type;
    Apply<Seq, First, boost::is_same<First, typename boost::mpl::end<Seq>::type>::value, 0>()(options, visitor);
}

}  // namespace Module
}  // namespace Tarv
