#pragma once

// JSON forms of the library's value types. Each serialisable type declares
//   template <class J> void to_json(J&, const T&);
//   template <class J> void from_json(const J&, T&);
// instantiated for Json and OrderedJson (OrderedJson keeps the declared key order).
// Readers throw DecodingError for a missing required key, a value of the wrong type
// or an unknown enumeration raw value.

#include <stdexcept>
#include <string>

#include "KestruneSupport/Json.h"

namespace KestruneCore {

class DecodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace KestruneCore
