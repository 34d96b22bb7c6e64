// The in-place reads and writes of a jsoncpp value against what jsoncpp's
// own functions give for the same value: type, real, number, texts, the
// value's comments and its written text, over every kind of value a
// snapshot member can be left holding by a reader of the live object.
#include "base/json_scalar.h"

#include <gtest/gtest.h>
#include <json/writer.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

namespace js = base::json_scalar;

const char kStatic[] = "无效值";

// A value of every kind: what a member may hold.
std::vector<Json::Value> everyKind()
{
    Json::Value array(Json::arrayValue);
    array.append(1);
    Json::Value object(Json::objectValue);
    object["k"] = "v";
    return {Json::Value(),
            Json::Value(true),
            Json::Value(-7),
            Json::Value(7U),
            Json::Value(2.349999904632568),
            Json::Value(-0.0),
            Json::Value(std::numeric_limits<double>::quiet_NaN()),
            Json::Value("copied text"),
            Json::Value(Json::StaticString(kStatic)),
            Json::Value(std::string(kStatic)),  // the same bytes, copied
            array,
            object};
}

std::string written(const Json::Value& v)
{
    Json::FastWriter w;
    return w.write(v);
}

std::uint64_t bitsOf(double d)
{
    std::uint64_t b = 0;
    std::memcpy(&b, &d, sizeof b);
    return b;
}

TEST(JsonScalar, ReadsAgreeWithJsoncpp)
{
    for (const Json::Value& v : everyKind()) {
        SCOPED_TRACE(written(v));
        EXPECT_EQ(js::typeOf(v), v.type());
        float f = -1.0F;
        const bool numeric = js::numberOf(v, f);
        EXPECT_EQ(numeric, v.isNumeric());
        if (numeric) {
            const float expected = v.asFloat();
            EXPECT_TRUE(f == expected || (std::isnan(f) && std::isnan(expected)));
        } else {
            EXPECT_EQ(f, -1.0F) << "left as it was";
        }
        if (v.type() == Json::realValue) {
            EXPECT_EQ(bitsOf(js::realOf(v)), bitsOf(v.asDouble()));
            EXPECT_TRUE(js::holdsRealBits(v, bitsOf(v.asDouble())));
            EXPECT_FALSE(js::holdsRealBits(v, bitsOf(v.asDouble()) ^ 1U));
        } else {
            EXPECT_FALSE(js::holdsRealBits(v, bitsOf(0.0)));
        }
        const bool sameStatic = v.type() == Json::stringValue && v.asCString() == kStatic;
        EXPECT_EQ(js::holdsStaticText(v, kStatic), sameStatic);
    }
    // Only the static text itself, not a copy of its bytes.
    EXPECT_TRUE(js::holdsStaticText(Json::Value(Json::StaticString(kStatic)), kStatic));
    EXPECT_FALSE(js::holdsStaticText(Json::Value(std::string(kStatic)), kStatic));
}

// Each write leaves the value as jsoncpp's swap of a new value's payload
// would: the same type, payload and text, the comments kept. Run under the
// sanitizers, a payload written over rather than released would leak.
TEST(JsonScalar, WritesAgreeWithSwappingAPayloadIn)
{
    const double reals[] = {235.0, 2.349999904632568, -0.0, 1e300};
    for (const Json::Value& start : everyKind()) {
        for (const double d : reals) {
            SCOPED_TRACE(written(start) + " <- " + std::to_string(d));
            Json::Value mine = start;
            mine.setComment(std::string("// kept"), Json::commentBefore);
            Json::Value theirs = mine;
            js::writeReal(mine, d);
            Json::Value real(d);
            theirs.swapPayload(real);
            EXPECT_EQ(mine.type(), Json::realValue);
            EXPECT_EQ(bitsOf(mine.asDouble()), bitsOf(d));
            EXPECT_EQ(written(mine), written(theirs));
            EXPECT_EQ(mine.getComment(Json::commentBefore), "// kept");
        }
        SCOPED_TRACE(written(start) + " <- static text");
        Json::Value mine = start;
        Json::Value theirs = start;
        js::writeStaticText(mine, kStatic);
        Json::Value text{Json::StaticString(kStatic)};
        theirs.swapPayload(text);
        EXPECT_TRUE(js::holdsStaticText(mine, kStatic));
        EXPECT_EQ(mine.asCString(), kStatic);
        EXPECT_EQ(written(mine), written(theirs));
        // A copy of the value copies no pointer of the original's.
        const Json::Value copy = mine;
        EXPECT_EQ(copy.asString(), kStatic);
    }
}

// A member written in place inside an object: the object's text follows.
TEST(JsonScalar, MemberOfAnObject)
{
    Json::Value object(Json::objectValue);
    object["a"] = 1.5;
    object["b"] = Json::StaticString(kStatic);
    js::writeReal(object["a"], 2.25);
    js::writeStaticText(object["b"], "closed");
    EXPECT_EQ(written(object), "{\"a\":2.25,\"b\":\"closed\"}\n");
    EXPECT_EQ(object["a"].asDouble(), 2.25);
}

}  // namespace
