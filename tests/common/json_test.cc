/*
 * Checks the JSON codec. Plain values encode with sorted object keys, escaped HTML-sensitive and
 * control characters, invalid UTF-8 replaced and numbers in a fixed shortest form. Records listed
 * in kJsonFields encode in their declared order and drop omit-empty members. Decoding fills only
 * the members present, ignores unknown keys and returns errors as values. CopyByJson copies one
 * type into another by encoding and then decoding.
 */
#include "common/json.h"

#include <gtest/gtest.h>

namespace common::json {
namespace {

struct Inner {
  std::string name;
  int64_t count = 0;
  // kJsonFields maps each JSON key to a member; count is left out of the output when it is zero.
  static constexpr auto kJsonFields =
      std::make_tuple(Field("name", &Inner::name), Field("count", &Inner::count, kOmitEmpty));
};

struct Outer {
  std::string zeta;
  double alpha = 0;
  Inner inner;
  std::vector<std::string> tags;
  std::optional<std::string> maybe;
  Value any;
  static constexpr auto kJsonFields = std::make_tuple(
      Field("zeta", &Outer::zeta), Field("alpha", &Outer::alpha), Field("inner", &Outer::inner),
      Field("tags", &Outer::tags, kOmitEmpty), Field("maybe", &Outer::maybe, kOmitEmpty),
      Field("any", &Outer::any));
};

TEST(JsonCodecTest, EncodesValuesByTheSharedRules) {
  struct Case {
    const char* name;
    Value value;
    std::string want;
  };
  const Case cases[] = {
      {"sorted keys", Value::parse(R"({"b":1,"a":2,"C":3})"), R"({"C":3,"a":2,"b":1})"},
      {"html escaped", Value("<a href=\"x\">&</a>"), R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"control chars", Value(std::string("a\nb\tc\x01", 6)), R"("a\nb\tc\u0001")"},
      {"line separator", Value("\xe2\x80\xa8"), R"("\u2028")"},
      {"invalid utf8", Value(std::string("a\xff")), R"("a\ufffd")"},
      {"chinese kept", Value("资源不存在"), "\"资源不存在\""},
      {"integer", Value(42), "42"},
      {"negative integer", Value(-7), "-7"},
      {"big unsigned", Value(18446744073709551615ull), "18446744073709551615"},
      {"integral double", Value(1.0), "1"},
      {"fraction", Value(3.5), "3.5"},
      {"shortest round trip", Value(0.1), "0.1"},
      {"small fixed", Value(0.000001), "0.000001"},
      {"below 1e-6", Value(0.0000001), "1e-7"},
      {"large fixed", Value(1e20), "100000000000000000000"},
      {"1e21", Value(1e21), "1e+21"},
      {"negative exp", Value(-1.5e-10), "-1.5e-10"},
      {"zero double", Value(0.0), "0"},
      {"null", Value(nullptr), "null"},
      {"empty object", Value::object(), "{}"},
      {"empty array", Value::array(), "[]"},
      {"nested", Value::parse(R"({"x":[1,{"z":true,"y":null}]})"), R"({"x":[1,{"y":null,"z":true}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Encode(c.value), c.want);
  }
}

TEST(JsonCodecTest, RejectsNonFiniteNumbers) {
  EXPECT_THROW(Encode(Value(std::nan(""))), EncodeError);
  // Marshal reports the same failure as a Result instead of throwing, and names infinity +Inf.
  auto r = Marshal(Value(1.0 / 0.0));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Error(), "json: unsupported value: +Inf");
}

TEST(JsonCodecTest, RecordsKeepDeclaredOrderAndOmitEmpty) {
  Outer o;
  o.zeta = "z";
  o.alpha = 2.5;
  o.inner.name = "n";
  o.any = Value::parse(R"({"b":1,"a":0})");
  // Records keep the order of kJsonFields rather than sorting. Empty tags, an unset maybe and a
  // zero inner.count are omitted, but the free-form Value in any is still key-sorted.
  EXPECT_EQ(EncodeValue(o), R"({"zeta":"z","alpha":2.5,"inner":{"name":"n"},"any":{"a":0,"b":1}})");
  o.tags = {"t"};
  o.maybe = "m";
  EXPECT_EQ(EncodeValue(o),
            R"({"zeta":"z","alpha":2.5,"inner":{"name":"n"},"tags":["t"],"maybe":"m","any":{"a":0,"b":1}})");
}

TEST(JsonCodecTest, DecodingLeavesAbsentMembersEmptyAndIgnoresUnknown) {
  Outer o;
  // A null for maybe leaves the optional empty, and the unknown key is skipped without error.
  ASSERT_TRUE(Unmarshal(R"({"zeta":"z","inner":{"count":3},"unknown":1,"maybe":null})", o).ok());
  EXPECT_EQ(o.zeta, "z");
  EXPECT_EQ(o.alpha, 0);
  EXPECT_EQ(o.inner.count, 3);
  EXPECT_EQ(o.inner.name, "");
  EXPECT_FALSE(o.maybe.has_value());
  EXPECT_TRUE(o.tags.empty());
}

TEST(JsonCodecTest, DecodingErrorsAreValues) {
  struct Case {
    const char* text;
    const char* want_prefix;
  };
  // Truncated text reports end of input. A number for a string member, or an array where the
  // record's object is expected, gives a type error. Malformed text reports invalid JSON.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"{\"zeta\":", "unexpected end of JSON input"},
      {"{\"zeta\":1}", "json: cannot unmarshal"},
      {"[1,2]", "json: cannot unmarshal"},
      {"{x}", "invalid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Outer o;
    auto s = Unmarshal(c.text, o);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Error().rfind(c.want_prefix, 0), 0u) << s.error().Error();
  }
}

TEST(JsonCodecTest, IndentedEncoding) {
  // An indent of 1 adds one space per nesting level; an empty object stays {} on one line.
  EXPECT_EQ(Encode(Value::parse(R"({"a":[1],"b":{}})"), {.indent = 1}),
            "{\n \"a\": [\n  1\n ],\n \"b\": {}\n}");
}

TEST(CopyByJsonTest, CopiesThroughTheCodecAndReportsNil) {
  Inner src{"x", 2};
  Value dst;
  ASSERT_TRUE(CopyByJson(&dst, &src).ok());
  EXPECT_EQ(dst, Value::parse(R"({"name":"x","count":2})"));
  // Null pointers are rejected before anything is encoded.
  EXPECT_EQ((CopyByJson<Value, Inner>(nullptr, &src).error().Error()), "dst cannot be nil");
  EXPECT_EQ((CopyByJson<Value, Inner>(&dst, nullptr).error().Error()), "src cannot be nil");
  Inner bad;
  Value not_object = Value::array({1});
  // An array cannot decode into the Inner record, and the decode error comes back with a prefix.
  auto s = CopyByJson(&bad, &not_object);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Error().rfind("unable to unmarshal into dst: ", 0), 0u);
}

}  // namespace
}  // namespace common::json
