/*
 * Tests configuration loading: decoding of ENC(...) texts, conversion of a parsed tree into the
 * Config record, building and merging trees from the environment and from documents, and the
 * ScanFile, ScanDocuments and Scan entry points. Files are written to a temporary folder, and each
 * scan gets an explicit environment and its own SettingsStore, so no state carries over between
 * tests. The cases pin the exact error texts and the order in which sources win: documents in
 * their given order, then the local file, then the environment. ToMaskedJson is checked for hiding
 * secrets.
 */
#include "service/config/loader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "service/config/config.h"
#include "service/config/decode.h"
#include "service/config/mask.h"
#include "service/config/tree.h"

namespace service::config {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A folder of configuration files, removed with the test.
class TempDir {
 public:
  // mkdtemp replaces the trailing XXXXXX in place with a unique suffix and creates the folder,
  // which is why the pattern is passed as a writable buffer.
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "svc-config-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  // Removes the folder together with every file written into it.
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string Write(const std::string& name, const std::string& text) const {
    auto file = path_ / name;
    // Binary mode keeps the text byte for byte. The temporary stream closes at the end of this
    // statement, so the file is complete before its path is returned.
    std::ofstream(file, std::ios::binary) << text;
    return file.string();
  }
  std::string Path(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Scans with no environment and a store of the test's own, so tests see only their sources.
common::Status ScanIsolated(const std::string& path, Config& target, Environment env = {}) {
  // Each call gets a fresh store, because a store keeps values from earlier scans, as
  // StoreKeepsEarlierScans shows.
  SettingsStore store;
  return ScanFile(path, target, ScanOptions{std::move(env), &store});
}

Config MustDecode(const char* json) {
  Config config;
  // A failed decode records a test failure but still returns the Config, left at its defaults.
  auto status = DecodeTree(Tree::parse(json), config);
  EXPECT_TRUE(status.ok()) << status.error().Error();
  return config;
}

TEST(ResolveEncodedTest, DecodesEncodedTexts) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Only an upper-case ENC( at the very start, closed by a parenthesis, marks an encoded text.
  // Decoding is lenient and uses the standard alphabet: it keeps bytes up to a fault, skips line
  // breaks and stops at padding.
  const Case cases[] = {
      {"ENC(c2VjcmV0)", "secret"},
      {"ENC()", ""},
      {"ENC(", "ENC("},
      {"ENC(c2VjcmV0", "ENC(c2VjcmV0"},      // no closing parenthesis: not encoded
      {"xENC(c2VjcmV0)", "xENC(c2VjcmV0)"},  // must start the text
      {"enc(c2VjcmV0)", "enc(c2VjcmV0)"},    // the marker is upper case
      {"ENC(c2VjcmV0IQ==)", "secret!"},
      {"ENC(c2VjcmV0Pz8=)", "secret??"},
      {"ENC(c2Vj!!!!)", "sec"},              // bytes before the fault are kept
      {"ENC(c2VjcmV0IQ)", "secret"},         // an incomplete last group is dropped
      {"ENC(c2Vj=mV0)", "sec"},              // misplaced padding
      {"ENC(c2VjcmV0IQ==AAAA)", "secret!"},  // nothing counts after padding
      {"ENC(c2Vj\ncmV0)", "secret"},         // line breaks are skipped
      {"ENC(c2VjcmV0-_)", "secret"},         // URL alphabet is not the standard one
      {"plain", "plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // The tree holds a single text, and ResolveEncoded rewrites it in place.
    Tree tree = c.in;
    ResolveEncoded(tree);
    EXPECT_EQ(tree.get<std::string>(), c.want);
  }
}

TEST(ResolveEncodedTest, ReachesListsAndSectionsInLists) {
  // Encoded texts are found in nested sections, inside lists and in sections held by lists; values
  // that are not texts, such as PoolSize, are left as they are.
  Tree tree = Tree::parse(R"j({
    "Redis": {"Password": "ENC(cmVkaXM=)", "Addrs": ["ENC(YTo2Mzc5)", "b:6379"], "PoolSize": 3},
    "Endpoints": [{"Host": "ENC(aDE=)", "Metadata": {"k": "ENC(dg==)"}}]
  })j");
  ResolveEncoded(tree);
  EXPECT_EQ(tree, Tree::parse(R"({
    "Redis": {"Password": "redis", "Addrs": ["a:6379", "b:6379"], "PoolSize": 3},
    "Endpoints": [{"Host": "h1", "Metadata": {"k": "v"}}]
  })"));
}

TEST(DecodeTreeTest, ConvertsWeaklyTypedValues) {
  // Values are converted across kinds. Texts become numbers and booleans, and numbers and booleans
  // become texts. A comma-separated text becomes a list, a single value becomes a one-element
  // list, and a lone section becomes a one-element list of sections. An empty text gives zero or
  // an empty list.
  Config c = MustDecode(R"({
    "Server": {"HTTP": {"Port": "8080", "Timeout": "30"}, "GRPC": {"Port": 9090.0, "Limit": true}},
    "Swagger": "true", "PrintConfig": 1,
    "ServerName": 42, "RunMode": 1.5, "LocaleDir": false,
    "Redis": {"Addrs": "a:1,b:2", "PoolSize": "-3"},
    "Etcd": {"Endpoints": "only:2379", "DialTimeout": ""},
    "CORS": {"AllowOrigins": "", "AllowMethods": [1, "GET"], "AllowHeaders": 7},
    "Endpoints": {"Host": "single"},
    "API": {"Services": {"core": {"Metadata": {"zone": 1}}}, "Timeout": "+5"}
  })");
  EXPECT_EQ(c.Server.HTTP.Port, 8080);
  EXPECT_EQ(c.Server.HTTP.Timeout, 30u);
  // 9090.0 has no fraction, so it is accepted as the integer 9090; the boolean true decodes as 1.
  EXPECT_EQ(c.Server.GRPC.Port, 9090);
  EXPECT_EQ(c.Server.GRPC.Limit, 1);
  EXPECT_TRUE(c.Swagger);
  EXPECT_TRUE(c.PrintConfig);
  EXPECT_EQ(c.ServerName, "42");
  EXPECT_EQ(c.RunMode, "1.5");
  EXPECT_EQ(c.LocaleDir, "false");
  EXPECT_EQ(c.Redis.Addrs, (std::vector<std::string>{"a:1", "b:2"}));
  // A signed text like "-3" is accepted for a signed field, and "+5" is accepted for the unsigned
  // API timeout.
  EXPECT_EQ(c.Redis.PoolSize, -3);
  EXPECT_EQ(c.Etcd.Endpoints, std::vector<std::string>{"only:2379"});
  EXPECT_EQ(c.Etcd.DialTimeout, 0);
  EXPECT_TRUE(c.CORS.AllowOrigins.empty());
  EXPECT_EQ(c.CORS.AllowMethods, (std::vector<std::string>{"1", "GET"}));
  EXPECT_EQ(c.CORS.AllowHeaders, std::vector<std::string>{"7"});
  ASSERT_EQ(c.Endpoints.size(), 1u);
  EXPECT_EQ(c.Endpoints[0].Host, "single");
  EXPECT_EQ(c.API.Services.at("core").Metadata.at("zone"), "1");
  EXPECT_EQ(c.API.Timeout, 5u);
}

TEST(DecodeTreeTest, MatchesKeysIgnoringCaseAndIgnoresUnknownKeys) {
  // Record keys match in any case, unknown keys are skipped along with their subtrees, and map
  // entries keep the key spelling they were given.
  Config c = MustDecode(R"({
    "servername": "driver", "REDIS": {"aDdRs": ["r:6379"], "Unknown": {"deep": 1}},
    "NotAKey": [1, 2], "server": {"metadata": {"Zone": "A"}}
  })");
  EXPECT_EQ(c.ServerName, "driver");
  EXPECT_EQ(c.Redis.Addrs, std::vector<std::string>{"r:6379"});
  EXPECT_EQ(c.Server.Metadata, (StringMap{{"Zone", "A"}}));  // map keys stay as written
  EXPECT_EQ(c.Log.Level, 0);                                 // absent: zero value
}

TEST(DecodeTreeTest, ExactSpellingWinsOverOtherCase) {
  // When one key appears in several spellings, the one that matches the field name exactly is
  // used, giving 4.
  Config c = MustDecode(R"({"Log": {"Level": 4, "LEVEL": 5, "level": 6}})");
  EXPECT_EQ(c.Log.Level, 4);
}

TEST(DecodeTreeTest, RejectsValuesOfTheWrongShapeNamingTheKeyPath) {
  struct Case {
    const char* json;
    const char* want;
  };
  // Errors name the key path, with dots between keys and list indexes in brackets, and state what
  // was expected and what was found. A text that cannot be parsed is reported differently from one
  // that is out of range, and negative values are refused for unsigned fields whether given as
  // text or as a number.
  const Case cases[] = {
      {R"({"Server": {"HTTP": {"Port": "abc"}}})",
       R"(Server.HTTP.Port: cannot decode text "abc" as an integer)"},
      {R"({"Server": {"HTTP": {"Port": {"x": 1}}}})",
       "Server.HTTP.Port: expected an integer, got a section"},
      {R"({"Server": {"HTTP": {"Port": 1.5}}})",
       "Server.HTTP.Port: cannot decode number 1.5 as an integer"},
      {R"({"Server": {"HTTP": {"Port": "99999999999999999999"}}})",
       "Server.HTTP.Port: text \"99999999999999999999\" is out of range for an integer"},
      {R"({"Server": {"HTTP": {"Timeout": "-1"}}})",
       R"(Server.HTTP.Timeout: cannot decode text "-1" as an unsigned integer)"},
      {R"({"Server": {"HTTP": {"Timeout": -1}}})",
       "Server.HTTP.Timeout: cannot decode number -1 as an unsigned integer"},
      {R"({"Swagger": "maybe"})", R"(Swagger: cannot decode text "maybe" as a boolean)"},
      {R"({"ServerName": ["a"]})", "ServerName: expected a text, got a list"},
      {R"({"Log": "verbose"})", R"(Log: expected a section, got text "verbose")"},
      {R"({"Redis": {"Addrs": [{"Host": "a"}]}})",
       "Redis.Addrs[0]: expected a text, got a section"},
      {R"({"Endpoints": [{"Host": "a"}, {"Host": ["b"]}]})",
       "Endpoints[1].Host: expected a text, got a list"},
      {R"({"Server": {"Metadata": ["a"]}})", "Server.Metadata: expected a map, got a list"},
      {R"({"API": {"Services": {"core": {"Metadata": "x"}}}})",
       R"(API.Services.core.Metadata: expected a map, got text "x")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Config config;
    // A sentinel, checked after each failure, that shows the record is left as it was.
    config.ServerName = "untouched";
    auto status = DecodeTree(Tree::parse(c.json), config);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().Error(), c.want);
    EXPECT_EQ(config.ServerName, "untouched");  // a failed decode changes nothing
  }
}

TEST(EnvironmentTreeTest, SplitsNamesIntoKeyPaths) {
  // Names are split on dots into nested keys; a name without a dot stays at the top level.
  Environment env = {{"App.Log.Level", "5"}, {"PATH", "/bin"}, {"_App.RunMode", "test"}};
  EXPECT_EQ(EnvironmentTree(env, false), Tree::parse(R"({
    "App": {"Log": {"Level": "5"}}, "PATH": "/bin", "_App": {"RunMode": "test"}
  })"));
  // With the flag set, a leading underscore is dropped and the rest is merged into the same
  // section, so App gains RunMode beside Log.
  EXPECT_EQ(EnvironmentTree(env, true), Tree::parse(R"({
    "App": {"Log": {"Level": "5"}, "RunMode": "test"}, "PATH": "/bin"
  })"));
}

TEST(MergeTreeTest, MergesSectionsAndLetsLaterValuesWin) {
  Tree into = Tree::parse(R"({"A": {"x": 1, "y": {"z": 2}, "list": [1, 2]}, "B": 1})");
  // Sections merge key by key, recursively. Lists and scalars are replaced whole, and a scalar may
  // be replaced by a section. Keys that differ only in case, x and X, are kept as separate keys.
  MergeTree(into, Tree::parse(R"({"A": {"y": {"w": 3}, "list": [9], "X": 4}, "B": {"c": 1}})"));
  EXPECT_EQ(into, Tree::parse(R"({
    "A": {"x": 1, "X": 4, "y": {"z": 2, "w": 3}, "list": [9]}, "B": {"c": 1}
  })"));
}

// One configuration in each file format; all three must decode to the same record.
constexpr const char* kYaml = R"(
ServerName: driver
RunMode: "0123"
Etcd:
  Endpoints: [e1:2379, e2:2379]
  Password: ENC(ZXRjZA==)
Redis:
  Addrs:
    - r1:6379
  PoolSize: 8
Server:
  Metadata: {zone: a}
  HTTP: {Port: 8080, Timeout: 30}
Endpoints:
  - Host: h1
    Metadata: {k: v}
  - Host: h2
Swagger: true
Log:
  Level: ~
)";
// RunMode is quoted here and in the YAML so that it stays text with its leading zero; Level given
// as null, as ~ and as an empty element must all decode alike.
constexpr const char* kJson = R"j({
  "ServerName": "driver", "RunMode": "0123",
  "Etcd": {"Endpoints": ["e1:2379", "e2:2379"], "Password": "ENC(ZXRjZA==)"},
  "Redis": {"Addrs": ["r1:6379"], "PoolSize": 8},
  "Server": {"Metadata": {"zone": "a"}, "HTTP": {"Port": 8080, "Timeout": 30}},
  "Endpoints": [{"Host": "h1", "Metadata": {"k": "v"}}, {"Host": "h2"}],
  "Swagger": true, "Log": {"Level": null}
})j";
// Repeated elements form a list, and the padded " 8 " must decode the same as 8, since the full
// printed records are compared below.
constexpr const char* kXml = R"(<?xml version="1.0"?>
<config>
  <ServerName>driver</ServerName>
  <RunMode>0123</RunMode>
  <Etcd><Endpoints>e1:2379</Endpoints><Endpoints>e2:2379</Endpoints>
    <Password>ENC(ZXRjZA==)</Password></Etcd>
  <Redis><Addrs>r1:6379</Addrs><PoolSize> 8 </PoolSize></Redis>
  <Server><Metadata><zone>a</zone></Metadata><HTTP><Port>8080</Port><Timeout>30</Timeout></HTTP></Server>
  <Endpoints><Host>h1</Host><Metadata><k>v</k></Metadata></Endpoints>
  <Endpoints><Host>h2</Host></Endpoints>
  <Swagger>true</Swagger>
  <Log><Level/></Log>
</config>
)";

TEST(ScanFileTest, JsonYamlAndXmlGiveTheSameRecord) {
  TempDir dir;
  std::vector<std::string> printed;
  // Each format is scanned into a fresh record and printed as JSON, and the three prints must be
  // identical.
  for (auto [name, text] : {std::pair{"c.yaml", kYaml}, {"c.json", kJson}, {"c.xml", kXml}}) {
    SCOPED_TRACE(name);
    Config config;
    auto status = ScanIsolated(dir.Write(name, text), config);
    ASSERT_TRUE(status.ok()) << status.error().Error();
    EXPECT_EQ(config.RunMode, "0123");
    EXPECT_EQ(config.Etcd.Password, "etcd");
    EXPECT_EQ(config.Etcd.Endpoints, (std::vector<std::string>{"e1:2379", "e2:2379"}));
    ASSERT_EQ(config.Endpoints.size(), 2u);
    EXPECT_EQ(config.Endpoints[0].Metadata.at("k"), "v");
    EXPECT_EQ(config.Server.HTTP.Port, 8080);
    auto plain = ToMaskedJson(config);
    // ToMaskedJson hides the password, so it is put back so that the secret is compared too.
    plain["Etcd"]["Password"] = config.Etcd.Password;  // compare the secret too
    printed.push_back(plain.dump());
  }
  EXPECT_EQ(printed[0], printed[1]);
  EXPECT_EQ(printed[0], printed[2]);
}

TEST(ScanFileTest, EnvironmentOverridesOnlyKeysSpelledTheSameWay) {
  TempDir dir;
  auto path = dir.Write("c.yaml", "Log:\n  Level: 4\n  Format: text\nRunMode: debug\n");
  Config config;
  // Log.Level overrides the file's value, and Log.Output adds a key to the merged section. The
  // lower-case runmode becomes a separate key, and when decoding, the exactly spelled RunMode from
  // the file wins, as in ExactSpellingWinsOverOtherCase.
  auto status = ScanIsolated(path, config,
                             {{"Log.Level", "5"}, {"runmode", "release"}, {"Log.Output", "file"}});
  ASSERT_TRUE(status.ok()) << status.error().Error();
  EXPECT_EQ(config.Log.Level, 5);
  EXPECT_EQ(config.Log.Format, "text");  // the section was merged, not replaced
  EXPECT_EQ(config.Log.Output, "file");
  EXPECT_EQ(config.RunMode, "debug");
}

TEST(ScanFileTest, FailuresNameTheFileAndTheCause) {
  TempDir dir;
  struct Case {
    std::string path;
    std::string want;
  };
  // Errors say whether loading or decoding failed and name the file. Only the extensions .yaml,
  // .json and .xml are read, so .yml is refused. Parse errors are matched only up to the point
  // where the parser's own detail begins.
  const Case cases[] = {
      {dir.Path("missing.yaml"),
       "config local load err, open " + dir.Path("missing.yaml") + ": No such file or directory"},
      {dir.Write("c.yml", kYaml),
       "config local load err, unsupported key: " + dir.Path("c.yml") + " format: yml"},
      {dir.Write("c.toml", "a = 1"),
       "config local load err, unsupported key: " + dir.Path("c.toml") + " format: toml"},
      {dir.Write("bad.yaml", "Log: [1, 2\n"),
       "config local load err, parse " + dir.Path("bad.yaml") + ": "},
      {dir.Write("bad.json", "{\"Log\": }"),
       "config local load err, parse " + dir.Path("bad.json") + ": "},
      {dir.Write("bad.xml", "<config><Log></config>"),
       "config local load err, parse " + dir.Path("bad.xml") + ": "},
      {dir.Write("list.json", "[1, 2]"),
       "config local load err, parse " + dir.Path("list.json") + ": the document is not"},
      {dir.Write("shape.yaml", "Server:\n  HTTP:\n    Port: abc\n"),
       "config local scan err, decode settings from " + dir.Path("shape.yaml") +
           " and the environment: Server.HTTP.Port: cannot decode text \"abc\" as an integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Config config;
    auto status = ScanIsolated(c.path, config);
    ASSERT_FALSE(status.ok());
    EXPECT_THAT(status.error().Error(), StartsWith(c.want));
  }
}

TEST(ScanFileTest, StoreKeepsEarlierScans) {
  TempDir dir;
  SettingsStore store;
  Config first;
  ASSERT_TRUE(ScanFile(dir.Write("a.yaml", "ServerName: a\nRunMode: test\n"), first,
                       ScanOptions{Environment{}, &store})
                  .ok());
  Config second;
  ASSERT_TRUE(
      ScanFile(dir.Write("b.yaml", "ServerName: b\n"), second, ScanOptions{Environment{}, &store})
          .ok());
  // ServerName comes from the second file, while RunMode survives from the first through the
  // shared store.
  EXPECT_EQ(second.ServerName, "b");
  EXPECT_EQ(second.RunMode, "test");
}

TEST(ScanDocumentsTest, FileAndEnvironmentWinOverDocuments) {
  TempDir dir;
  auto path = dir.Write("c.yaml", "ServerName: from-file\nLog:\n  Level: 4\n");
  // Documents are applied in order, below the file and the environment. A document without a file
  // extension is ignored, and ENC texts inside documents are decoded too.
  std::vector<Document> documents = {
      {"/cfg/driver.yaml", "ServerName: from-etcd\nRunMode: release\nLog:\n  Format: json\n"},
      {"/cfg/extra.json", R"j({"LocaleDir": "ENC(L2xvY2FsZXM=)", "RunMode": "test"})j"},
      {"/cfg.d/plain", "ServerName: ignored"},  // no extension: contributes nothing
  };
  SettingsStore store;
  Config config;
  auto status =
      ScanDocuments(path, documents, config, ScanOptions{Environment{{"_Log.Level", "6"}}, &store});
  ASSERT_TRUE(status.ok()) << status.error().Error();
  EXPECT_EQ(config.ServerName, "from-file");
  EXPECT_EQ(config.RunMode, "test");  // later documents win over earlier ones
  EXPECT_EQ(config.LocaleDir, "/locales");
  EXPECT_EQ(config.Log.Format, "json");
  EXPECT_EQ(config.Log.Level, 6);
}

TEST(ScanDocumentsTest, UnreadableDocumentsFail) {
  TempDir dir;
  auto path = dir.Write("c.yaml", "ServerName: x\n");
  struct Case {
    Document document;
    const char* want;
  };
  // These errors give the etcd key where file errors give a path.
  const Case cases[] = {
      {{"/cfg/driver.toml", "a = 1"},
       "config load err, unsupported key: /cfg/driver.toml format: toml"},
      {{"/cfg/driver.json", "{"}, "config load err, parse etcd key /cfg/driver.json: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document.key);
    SettingsStore store;
    Config config;
    auto status = ScanDocuments(path, {c.document}, config, ScanOptions{Environment{}, &store});
    ASSERT_FALSE(status.ok());
    EXPECT_THAT(status.error().Error(), StartsWith(c.want));
  }
}

TEST(ScanTest, EtcdSeam) {
  TempDir dir;
  auto path = dir.Write("c.yaml", "ServerName: from-file\n");
  int reads = 0;
  // Counts its calls, checks the endpoints it receives, fails for the /broken prefix and otherwise
  // returns one YAML document under the prefix.
  DocumentReader reader = [&](const EtcdSettings& settings,
                              const std::string& prefix) -> common::Result<std::vector<Document>> {
    ++reads;
    EXPECT_EQ(settings.Endpoints, std::vector<std::string>{"127.0.0.1:2379"});
    if (prefix == "/broken") return common::PlainError("context deadline exceeded");
    return std::vector<Document>{{prefix + "/driver.yaml", "RunMode: release\n"}};
  };
  EtcdSettings none;
  EtcdSettings etcd;
  etcd.Endpoints = {"127.0.0.1:2379"};
  SettingsStore store;
  ScanOptions options{Environment{}, &store};

  Config untouched;
  untouched.ServerName = "kept";
  // Without endpoints, Scan succeeds without calling the reader and without changing the record,
  // not even from the file.
  ASSERT_TRUE(Scan(path, "/cfg", none, reader, untouched, options).ok());
  EXPECT_EQ(untouched.ServerName, "kept");
  EXPECT_EQ(reads, 0);

  Config config;
  // An empty prefix is refused with its own message.
  auto empty_key = Scan(path, "", etcd, reader, config, options);
  ASSERT_FALSE(empty_key.ok());
  EXPECT_EQ(empty_key.error().Error(), "get etcd config err, path invalid");

  // The reader's error is returned as it is, with no prefix added.
  auto broken = Scan(path, "/broken", etcd, reader, config, options);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().Error(), "context deadline exceeded");

  // The file still wins for ServerName, while RunMode comes from the document.
  ASSERT_TRUE(Scan(path, "/cfg", etcd, reader, config, options).ok());
  EXPECT_EQ(config.ServerName, "from-file");
  EXPECT_EQ(config.RunMode, "release");
}

TEST(ToMaskedJsonTest, MasksEverySecretAndKeepsEmptyOnes) {
  Config c;
  c.Etcd.Password = "etcd-pw";
  c.Database.MySQL.Password = "mysql-pw";
  c.Database.Postgres.Password = "";
  c.JWTAuth.SigningKey = "jwt-key";
  c.Redis.Password = "redis-pw";
  c.API.SK = "api-sk";
  c.API.AK = "api-ak";
  // Every secret that is set is replaced by six asterisks, AK stays visible, and an empty password
  // stays empty rather than being masked.
  std::string text = ToMaskedJson(c).dump();
  for (const char* secret : {"etcd-pw", "mysql-pw", "jwt-key", "redis-pw", "api-sk"}) {
    EXPECT_THAT(text, ::testing::Not(HasSubstr(secret)));
  }
  EXPECT_THAT(text, HasSubstr(R"("AK":"api-ak")"));
  EXPECT_THAT(text, HasSubstr(R"("SK":"******")"));
  EXPECT_THAT(text, HasSubstr(R"("Postgres":{"Host":"","Port":0,"User":"","Password":"")"));
}

}  // namespace
}  // namespace service::config
