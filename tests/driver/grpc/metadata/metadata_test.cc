/*
 * Checks how GetMetaData turns a stream's incoming gRPC metadata into a MetaData of four decoded
 * texts, or into a RefusedStream carrying a status code and a message. The table-driven test
 * starts from Valid and uses With to replace or remove one key per case. A missing project, driver
 * or service id is NOT_FOUND and is checked before any decoding. A bad hex value is UNAVAILABLE,
 * with the key's label followed by the hex decoder's error. Other tests cover absent metadata, a
 * round trip of every byte through hex, and how MetaData prints and encodes as JSON.
 */
#include "driver/grpc/metadata/metadata.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace driver::metadata {
namespace {

// With want set, the call must succeed with exactly that value; otherwise code and message
// describe the expected refusal.
struct Case {
  const char* name;
  IncomingMetadata incoming;
  std::optional<MetaData> want;
  grpc::StatusCode code = grpc::StatusCode::OK;
  std::string message = "";  // exact text, or a prefix when `prefix` is set
  // Set for the ordering cases, where only the leading label tells which key was decoded first.
  bool prefix = false;
};

// "p1" "d1" "n1" "s1" as hex.
IncomingMetadata Valid() {
  return {
      {"projectid", "7031"}, {"driverid", "6431"}, {"drivername", "6e31"}, {"serviceid", "7331"}};
}

// Returns a copy of base with every entry for key erased, then with value added when one is given,
// so nullopt leaves the key out entirely.
IncomingMetadata With(IncomingMetadata base, const std::string& key,
                      std::optional<std::string> value) {
  base.erase(key);
  if (value) base.emplace(key, *value);
  return base;
}

TEST(GetMetaDataTest, ReadsAndRefusesAsTheProtocolSays) {
  // The last cases spoil two keys at once to fix the order of checks: all three ids must be
  // present before anything is decoded. Values are then decoded project, service, driver id, name.
  // An odd-length value with a bad digit reports the digit rather than the length.
  const std::vector<Case> cases = {
      {"all four", Valid(), MetaData{"p1", "d1", "n1", "s1"}},
      {"keys in any case",
       {{"ProjectId", "7031"}, {"DRIVERID", "6431"}, {"driverName", "6e31"}, {"serviceID", "7331"}},
       MetaData{"p1", "d1", "n1", "s1"}},
      {"upper-case hex and utf-8 name", With(Valid(), "drivername", "E6B8A9E5BAA6"),
       MetaData{"p1", "d1", "温度", "s1"}},
      {"only the first value counts",
       [] {
         auto m = Valid();
         // Valid already holds serviceid, so this adds a second value after it, and decoding must
         // keep the first.
         m.emplace("serviceid", "7878");
         return m;
       }(),
       MetaData{"p1", "d1", "n1", "s1"}},
      {"empty values decode to empty texts",
       {{"projectid", ""}, {"driverid", ""}, {"drivername", ""}, {"serviceid", ""}},
       MetaData{}},
      {"missing driver name reads as empty", With(Valid(), "drivername", std::nullopt),
       MetaData{"p1", "d1", "", "s1"}},
      {"6162 is ab", With(Valid(), "serviceid", "6162"), MetaData{"p1", "d1", "n1", "ab"}},
      {"no project", With(Valid(), "projectid", std::nullopt), std::nullopt,
       grpc::StatusCode::NOT_FOUND, "项目id为空"},
      {"no driver id though the rest is valid", With(Valid(), "driverid", std::nullopt),
       std::nullopt, grpc::StatusCode::NOT_FOUND, "驱动id为空"},
      {"no service id", With(Valid(), "serviceid", std::nullopt), std::nullopt,
       grpc::StatusCode::NOT_FOUND, "服务id为空"},
      {"presence is checked before decoding",
       With(With(Valid(), "projectid", "zz"), "serviceid", std::nullopt), std::nullopt,
       grpc::StatusCode::NOT_FOUND, "服务id为空"},
      {"bad service id", With(Valid(), "serviceid", "6g"), std::nullopt,
       grpc::StatusCode::UNAVAILABLE, "服务id,encoding/hex: invalid byte: U+0067 'g'"},
      {"odd length", With(Valid(), "projectid", "703"), std::nullopt, grpc::StatusCode::UNAVAILABLE,
       "项目id,encoding/hex: odd length hex string"},
      {"odd length with a bad last digit names the digit", With(Valid(), "driverid", "64g"),
       std::nullopt, grpc::StatusCode::UNAVAILABLE,
       "驱动id,encoding/hex: invalid byte: U+0067 'g'"},
      {"bad name", With(Valid(), "drivername", "x1"), std::nullopt, grpc::StatusCode::UNAVAILABLE,
       "驱动name,encoding/hex: invalid byte: U+0078 'x'"},
      {"project decoded before service", With(With(Valid(), "projectid", "q"), "serviceid", "q"),
       std::nullopt, grpc::StatusCode::UNAVAILABLE, "项目id,", true},
      {"service decoded before driver id", With(With(Valid(), "driverid", "q"), "serviceid", "q"),
       std::nullopt, grpc::StatusCode::UNAVAILABLE, "服务id,", true},
      {"driver id decoded before name", With(With(Valid(), "driverid", "q"), "drivername", "q"),
       std::nullopt, grpc::StatusCode::UNAVAILABLE, "驱动id,", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = GetMetaData(&c.incoming);
    if (c.want) {
      // On an unexpected refusal its message is printed to show why.
      ASSERT_TRUE(std::holds_alternative<MetaData>(got)) << std::get<RefusedStream>(got).message;
      EXPECT_EQ(std::get<MetaData>(got), *c.want);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<RefusedStream>(got));
    const auto& refused = std::get<RefusedStream>(got);
    EXPECT_EQ(refused.code, c.code);
    if (c.prefix) {
      EXPECT_TRUE(refused.message.starts_with(c.message)) << refused.message;
    } else {
      EXPECT_EQ(refused.message, c.message);
    }
  }
}

// A null pointer means the stream carried no metadata at all, which is DATA_LOSS rather than
// NOT_FOUND.
TEST(GetMetaDataTest, NoMetadataIsDataLoss) {
  auto got = GetMetaData(static_cast<const IncomingMetadata*>(nullptr));
  ASSERT_TRUE(std::holds_alternative<RefusedStream>(got));
  EXPECT_EQ(std::get<RefusedStream>(got).code, grpc::StatusCode::DATA_LOSS);
  EXPECT_EQ(std::get<RefusedStream>(got).message, "无法获取元数据");
}

// The overload taking the server's client metadata multimap treats gRPC's own entries, such as
// user-agent and grpc-accept-encoding, as no metadata at all.
TEST(GetMetaDataTest, TransportEntriesAloneCountAsNoMetadata) {
  std::multimap<grpc::string_ref, grpc::string_ref> client = {{"user-agent", "grpc-c++/1.51"},
                                                              {"grpc-accept-encoding", "identity"}};
  auto got = GetMetaData(client);
  ASSERT_TRUE(std::holds_alternative<RefusedStream>(got));
  EXPECT_EQ(std::get<RefusedStream>(got).code, grpc::StatusCode::DATA_LOSS);
}

// All 256 byte values, zero and those above 127 included, must survive EncodeHex followed by
// DecodeHex unchanged.
TEST(HexTest, RoundTripsEveryByte) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  auto decoded = DecodeHex(EncodeHex(all));
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(*decoded, all);
}

// %+v prints member names, while the JSON form uses lower-camel keys.
TEST(MetaDataTest, PrintsWithMemberNamesAndJsonKeys) {
  MetaData m{"p", "d", "n", "s"};
  EXPECT_EQ(common::Sprintf("run stream连接信息: %+v", m),
            "run stream连接信息: {ProjectId:p DriverId:d DriverName:n ServiceId:s}");
  EXPECT_EQ(common::json::EncodeValue(m),
            R"({"projectId":"p","driverId":"d","driverName":"n","serviceId":"s"})");
}

}  // namespace
}  // namespace driver::metadata
