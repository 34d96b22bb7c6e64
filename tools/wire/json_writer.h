// JSON text written member by member into a string, for every output's
// messages: keys in the order they are written, UTF-8 as it stands, the
// numbers velko-host owns at their shortest (tools/common/number_text.h),
// and JSON texts from elsewhere (the driver's snapshot) spliced in as they
// are.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace velko_wire {

// Appends text as a JSON string: quote, backslash and control characters
// escaped, every other byte as it is.
void appendQuoted(std::string& out, std::string_view text);

// Places the commas itself: a value after a key, or the next in an array.
// It does not check the nesting; the caller opens and closes in order.
class JsonWriter {
public:
    explicit JsonWriter(std::string& out) : out_(out) {}

    JsonWriter& beginObject() { return open('{'); }
    JsonWriter& endObject() { return close('}'); }
    JsonWriter& beginArray() { return open('['); }
    JsonWriter& endArray() { return close(']'); }
    JsonWriter& key(std::string_view name);

    JsonWriter& value(std::string_view text);
    JsonWriter& value(const std::string& text) { return value(std::string_view(text)); }
    JsonWriter& value(const char* text) { return value(std::string_view(text)); }
    JsonWriter& value(bool b);
    // NaN and the infinities, which JSON has no number for, as null.
    JsonWriter& value(double v);
    JsonWriter& value(float v);
    template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                               !std::is_same_v<T, char>,
                                           int> = 0>
    JsonWriter& value(T v)
    {
        if constexpr (std::is_signed_v<T>) {
            return integer(static_cast<std::int64_t>(v));
        } else {
            return integer(static_cast<std::uint64_t>(v));
        }
    }
    JsonWriter& null();
    // A JSON text made elsewhere, as it is.
    JsonWriter& raw(std::string_view json);

    template <typename T>
    JsonWriter& field(std::string_view name, const T& v)
    {
        return key(name).value(v);
    }

private:
    JsonWriter& open(char c);
    JsonWriter& close(char c);
    JsonWriter& integer(std::int64_t v);
    JsonWriter& integer(std::uint64_t v);
    template <typename T>
    JsonWriter& number(T v);
    template <typename T>
    JsonWriter& whole(T v);
    void separate();
    bool appendPlain(std::string_view text, char after);

    std::string& out_;
    bool comma_ = false;  // a value went before: the next one in an array needs a comma
};

}  // namespace velko_wire
