#include "platform/client/token_holder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/client/platform_client.h"

namespace platform {
namespace {

// Answers token calls from a queue of prepared answers; counts the calls by kind.
class FakeTokenSource : public TokenSource {
 public:
  void Push(common::Result<TokenAnswer> answer) {
    std::lock_guard lock(mu_);
    answers_.push_back(std::move(answer));
  }
  static TokenAnswer Ok(const std::string& token, int64_t expires_at) {
    return TokenAnswer{true, "", "",
                       R"({"tokenType":"Bearer","expiresAt":)" + std::to_string(expires_at) +
                           R"(,"accessToken":")" + token + R"("})"};
  }

  common::Result<TokenAnswer> GetTenantToken(const std::string& ak,
                                             const std::string& sk) override {
    tenant_calls++;
    last_ak = ak;
    last_sk = sk;
    return Next();
  }
  common::Result<TokenAnswer> GetProjectToken(const std::string& project, const std::string& ak,
                                              const std::string& sk) override {
    project_calls++;
    last_project = project;
    last_ak = ak;
    last_sk = sk;
    return Next();
  }

  std::atomic<int> tenant_calls{0};
  std::atomic<int> project_calls{0};
  std::string last_project, last_ak, last_sk;
  std::chrono::milliseconds delay{0};

 private:
  common::Result<TokenAnswer> Next() {
    std::this_thread::sleep_for(delay);
    std::lock_guard lock(mu_);
    if (answers_.empty()) return common::PlainError("no answer prepared");
    auto answer = answers_.front();
    answers_.erase(answers_.begin());
    return answer;
  }
  std::mutex mu_;
  std::vector<common::Result<TokenAnswer>> answers_;
};

service::config::APIConfig Config(const std::string& type) {
  service::config::APIConfig config;
  config.Type = type;
  config.AK = "ak-1";
  config.SK = "sk-1";
  config.ProjectId = "p-1";
  return config;
}

TEST(TokenHolderTest, FetchesAgainWhenTheClockReachesExpiry) {
  std::atomic<int64_t> now{1000};
  TokenHolder holder(Config("tenant"), [&] { return now.load(); });
  FakeTokenSource source;
  holder.SetSource(&source);
  source.Push(FakeTokenSource::Ok("t1", 2000));
  source.Push(FakeTokenSource::Ok("t2", 3000));

  EXPECT_EQ(*holder.Token(), "t1");
  now = 1999;
  EXPECT_EQ(*holder.Token(), "t1");
  EXPECT_EQ(source.tenant_calls, 1);
  now = 2000;  // the expiry second itself no longer counts as valid
  EXPECT_EQ(*holder.Token(), "t2");
  EXPECT_EQ(source.tenant_calls, 2);
  EXPECT_EQ(source.last_ak, "ak-1");
  EXPECT_EQ(source.last_sk, "sk-1");
}

TEST(TokenHolderTest, ProjectKeysAskCoreWithTheConfiguredProject) {
  TokenHolder holder(Config("project"), [] { return int64_t{0}; });
  FakeTokenSource source;
  holder.SetSource(&source);
  source.Push(FakeTokenSource::Ok("pt", 10));
  EXPECT_EQ(*holder.Token(), "pt");
  EXPECT_EQ(source.project_calls, 1);
  EXPECT_EQ(source.tenant_calls, 0);
  EXPECT_EQ(source.last_project, "p-1");
}

TEST(TokenHolderTest, FailuresCarryTheirTextsAndKeepTheHeldToken) {
  struct Case {
    const char* name;
    common::Result<TokenAnswer> answer;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"remote says no", TokenAnswer{false, "ak错误", "detail 1", ""},
       "响应不成功, ak错误 detail 1"},
      {"result not JSON", TokenAnswer{true, "", "", "<html>"}, "解析 token 请求结果错误, "},
      {"transport", common::PlainError("请求错误, down"), "请求错误, down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int64_t> now{100};
    TokenHolder holder(Config("tenant"), [&] { return now.load(); });
    FakeTokenSource source;
    holder.SetSource(&source);
    source.Push(FakeTokenSource::Ok("old", 200));
    ASSERT_EQ(*holder.Token(), "old");
    now = 200;
    source.Push(c.answer);
    auto failed = holder.Token();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().Error().rfind(c.text, 0), 0u) << failed.error().Error();
    // The old token is still held: a later success replaces it, a fresh clock reads it again.
    now = 150;
    EXPECT_EQ(*holder.Token(), "old");
  }
}

TEST(TokenHolderTest, UnknownKeyTypeFailsWithoutCalling) {
  TokenHolder holder(Config("robot"), nullptr);
  FakeTokenSource source;
  holder.SetSource(&source);
  auto token = holder.Token();
  ASSERT_FALSE(token.ok());
  EXPECT_EQ(token.error().Error(), kErrUnknownKeyType);
  EXPECT_EQ(source.tenant_calls + source.project_calls, 0);
}

TEST(TokenHolderTest, ConcurrentCallersShareOneFetch) {
  TokenHolder holder(Config("tenant"), [] { return int64_t{0}; });
  FakeTokenSource source;
  source.delay = std::chrono::milliseconds(50);
  holder.SetSource(&source);
  source.Push(FakeTokenSource::Ok("shared", 100));
  std::vector<std::future<common::Result<std::string>>> callers;
  for (int i = 0; i < 8; ++i) {
    callers.push_back(std::async(std::launch::async, [&] { return holder.Token(); }));
  }
  for (auto& f : callers) {
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto token = f.get();
    ASSERT_TRUE(token.ok()) << token.error().Error();
    EXPECT_EQ(*token, "shared");
  }
  EXPECT_EQ(source.tenant_calls, 1);
}

}  // namespace
}  // namespace platform
