// A jsoncpp value's scalar read and written in place. jsoncpp's own way to
// change a member's real is to make a value of it in the library and swap it
// in, and every question about a value (its type, its real, its text) is a
// call into the library: for the few dozen members a round changes, that is
// most of what the round costs. Here a member that already holds a real gets
// the new one written over it, and its type, real or static text are read
// from the value itself. Only what jsoncpp's own functions would do is
// done: a real over a real (the value's type, comments and offsets stay, as
// with swapPayload of a real), a look at the type bits and the union.
//
// The value's representation is jsoncpp's private business, reached through
// an explicit instantiation (where access is not checked): it is that of
// jsoncpp 1.9, which these functions are written against; any other version
// takes jsoncpp's public functions instead.
#pragma once

#include <json/value.h>
#include <json/version.h>

#include <cstdint>
#include <cstring>

#if JSONCPP_VERSION_MAJOR == 1 && JSONCPP_VERSION_MINOR == 9
#define VELKO_JSON_SCALAR_IN_PLACE 1
#else
#define VELKO_JSON_SCALAR_IN_PLACE 0
#endif

namespace base::json_scalar {

#if VELKO_JSON_SCALAR_IN_PLACE
namespace detail {
// Pointers to Json::Value's union and type bits, handed out by a friend
// function that an explicit instantiation defines.
struct HolderTag {
    friend constexpr auto holderMember(HolderTag);
};
struct BitsTag {
    friend constexpr auto bitsMember(BitsTag);
};
template <auto Member>
struct HolderGrant {
    friend constexpr auto holderMember(HolderTag) { return Member; }
};
template <auto Member>
struct BitsGrant {
    friend constexpr auto bitsMember(BitsTag) { return Member; }
};
template struct HolderGrant<&Json::Value::value_>;
template struct BitsGrant<&Json::Value::bits_>;

inline auto& holder(Json::Value& v)
{
    return v.*holderMember(HolderTag{});
}
inline const auto& holder(const Json::Value& v)
{
    return v.*holderMember(HolderTag{});
}
inline const auto& bits(const Json::Value& v)
{
    return v.*bitsMember(BitsTag{});
}
}  // namespace detail

// The value's type, as Value::type() gives it.
inline Json::ValueType typeOf(const Json::Value& v)
{
    return static_cast<Json::ValueType>(detail::bits(v).value_type_);
}

// The real of a value of type realValue.
inline double realOf(const Json::Value& v)
{
    return detail::holder(v).real_;
}

// Whether the value holds this static text itself (a StaticString of it,
// not a copy).
inline bool holdsStaticText(const Json::Value& v, const char* text)
{
    return typeOf(v) == Json::stringValue && !detail::bits(v).allocated_ &&
           detail::holder(v).string_ == text;
}

// Writes the real into the value: over the one it holds, or swapped in for
// a value of another type.
inline void writeReal(Json::Value& v, double d)
{
    if (typeOf(v) == Json::realValue) {
        detail::holder(v).real_ = d;
        return;
    }
    Json::Value real(d);
    v.swapPayload(real);
}

// Makes the value a StaticString of the text: over a static text it holds,
// or swapped in for a value of another kind.
inline void writeStaticText(Json::Value& v, const char* text)
{
    if (typeOf(v) == Json::stringValue && !detail::bits(v).allocated_) {
        detail::holder(v).string_ = const_cast<char*>(text);
        return;
    }
    Json::Value t{Json::StaticString(text)};
    v.swapPayload(t);
}
#else
inline Json::ValueType typeOf(const Json::Value& v)
{
    return v.type();
}
inline double realOf(const Json::Value& v)
{
    return v.asDouble();
}
inline bool holdsStaticText(const Json::Value& v, const char* text)
{
    return v.type() == Json::stringValue && v.asCString() == text;
}
inline void writeReal(Json::Value& v, double d)
{
    Json::Value real(d);
    v.swapPayload(real);
}
inline void writeStaticText(Json::Value& v, const char* text)
{
    Json::Value t{Json::StaticString(text)};
    v.swapPayload(t);
}
#endif

// Whether the value is a real of exactly these bits.
inline bool holdsRealBits(const Json::Value& v, std::uint64_t bits)
{
    if (typeOf(v) != Json::realValue) {
        return false;
    }
    const double d = realOf(v);
    std::uint64_t b = 0;
    std::memcpy(&b, &d, sizeof b);
    return b == bits;
}

// The value as a float when it is a number (Value::isNumeric), as
// Value::asFloat gives it; false otherwise.
inline bool numberOf(const Json::Value& v, float& out)
{
    switch (typeOf(v)) {
    case Json::realValue:
        out = static_cast<float>(realOf(v));
        return true;
    case Json::intValue:
    case Json::uintValue:
        out = v.asFloat();
        return true;
    default:
        return false;
    }
}

}  // namespace base::json_scalar
