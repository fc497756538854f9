/*
 * Tests the i18n helpers: checking and canonicalising language tags, matching an Accept-Language
 * header against the available languages, and filling "{{.Field}}" placeholders from JSON data.
 * They also test Catalogues, which looks up message codes with a fall back to Chinese and chooses
 * a request language, and loading catalogues from a directory of YAML files. CatalogueDirTest
 * gives each test a fresh temporary directory and removes it afterwards. Loading must take each
 * top-level file name as a language tag and reject files, YAML or names that do not fit.
 */
#include "service/i18n/catalogue.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "service/i18n/language_tag.h"

namespace service::i18n {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(LanguageTagTest, ValidatesAndCanonicalises) {
  struct Case {
    const char* text;
    const char* want;  // nullptr: not a tag
  };
  // Canonical form has a lowercase language, a title-case script, an uppercase region and hyphens
  // instead of underscores; private-use text is lowercased. File names, path pieces, empty subtags
  // and a singleton with nothing after it are refused.
  const Case cases[] = {
      {"zh", "zh"},
      {"EN", "en"},
      {"en-us", "en-US"},
      {"en_US", "en-US"},
      {"zh-hans-cn", "zh-Hans-CN"},
      {"ZH-HANT-TW", "zh-Hant-TW"},
      {"es-419", "es-419"},
      {"sr-Latn", "sr-Latn"},
      {"zh-yue-HK", "zh-yue-HK"},  // extended language subtag
      {"de-CH-1996", "de-CH-1996"},
      {"sl-rozaj-biske", "sl-rozaj-biske"},
      {"en-US-u-ca-gregory", "en-US-u-ca-gregory"},
      {"en-x-Private", "en-x-private"},
      {"x-whatever", "x-whatever"},
      {"haw", "haw"},
      {"notes", "notes"},  // five letters is a well-formed (if unregistered) language
      {"notes.txt", nullptr},
      {"en.yaml", nullptr},
      {"", nullptr},
      {"e", nullptr},
      {"englishes", nullptr},  // nine letters
      {"en-", nullptr},
      {"en--US", nullptr},
      {"-en", nullptr},
      {"en-US-u", nullptr},    // extension without subtags
      {"en-x", nullptr},       // private use without subtags
      {"en-US-abc", nullptr},  // three letters after a region fit nowhere
      {"12", nullptr},
      {"../zh", nullptr},
      {"zh/../../etc", nullptr},
      {"en US", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = CanonicalLanguageTag(c.text);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.has_value()) << *got;
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(LanguageTagTest, MatchesAcceptLanguage) {
  struct Case {
    const char* header;
    std::vector<std::string> languages;
    const char* want;  // nullptr: no match
  };
  const std::vector<std::string> zh_en = {"en", "zh"};
  // The highest weight wins, equal weights keep header order, and q=0 rules a range out. For "fr,
  // zh;q=0.8, en;q=0.9", fr matches nothing, and en at 0.9 beats zh at 0.8. A wildcard picks the
  // first listed language, and an unreadable range or weight drops only that entry.
  const Case cases[] = {
      {"en", zh_en, "en"},
      {"EN", zh_en, "en"},
      {"en-US", zh_en, "en"},  // a range narrows to a listed language
      {"zh-Hans-CN", zh_en, "zh"},
      {"en", {"en-US", "zh"}, "en-US"},     // a listed language narrows the range
      {"en-GB", {"en-US", "zh"}, "en-US"},  // same primary language as a last resort
      {"fr, zh;q=0.8, en;q=0.9", zh_en, "en"},
      {"en;q=0.5, zh", zh_en, "zh"},
      {"zh;q=0.7, en;q=0.7", zh_en, "zh"},  // equal weights keep header order
      {"en;q=0, zh;q=0.1", zh_en, "zh"},    // q=0 means not acceptable
      {"en;q=0", zh_en, nullptr},
      {"fr, de", zh_en, nullptr},
      {"fr, *;q=0.1", zh_en, "en"},  // wildcard: first listed
      {"", zh_en, nullptr},
      {"en;q=abc, zh;q=0.2", zh_en, "zh"},  // an unreadable weight drops that range only
      {"not a tag, zh", zh_en, "zh"},
      {" zh-CN ; q=0.9 , en ; q=0.8", zh_en, "zh"},
      {"en", {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    auto got = MatchAcceptLanguage(c.header, c.languages);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.has_value()) << *got;
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(FillTemplateTest, FillsPlaceholdersFromData) {
  const json data = {{"Name", "泵站"},    {"Count", 3},         {"Rate", 0.5},
                     {"On", true},        {"Nothing", nullptr}, {"Inner", {{"Id", "a1"}}},
                     {"List", {1, "<b>"}}};
  struct Case {
    const char* text;
    const char* want;
  };
  // Spaces inside the braces are allowed, and dotted paths descend into objects. A missing key, a
  // null, or a path through a non-object prints "<no value>". Arrays print as compact JSON with <
  // and > escaped, and anything that is not a "{{.Field}}" action is copied unchanged.
  const Case cases[] = {
      {"设备 {{.Name}} 不存在", "设备 泵站 不存在"},
      {"{{ .Name }}/{{.Name}}", "泵站/泵站"},
      {"{{.Count}} of {{.Rate}} {{.On}}", "3 of 0.5 true"},
      {"{{.Inner.Id}}", "a1"},
      {"{{.List}}", "[1,\"\\u003cb\\u003e\"]"},
      {"{{.Missing}} {{.Nothing}} {{.Name.Deeper}}", "<no value> <no value> <no value>"},
      {"{{Name}} {{ if .On }} {{.Name", "{{Name}} {{ if .On }} {{.Name"},  // not field actions
      {"no placeholders", "no placeholders"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FillTemplate(c.text, data), c.want);
  }
  // Null data leaves every placeholder as "<no value>".
  EXPECT_EQ(FillTemplate("{{.Name}}", json()), "<no value>");
}

TEST(CataloguesTest, LooksUpWithFallbackToChinese) {
  // Builds catalogues from in-memory messages per language instead of from files.
  const auto catalogues = Catalogues::FromMessagesForTest({
      {"en", {{"130040010", "bad time {{.Time}}"}}},
      {"zh", {{"130040010", "时间错误 {{.Time}}"}, {"400", "请求发生错误"}}},
  });
  const json data = {{"Time", "2023-13"}};
  struct Case {
    const char* language;
    int code;
    std::optional<std::string> want;
  };
  // The language is matched case-insensitively. A code missing from the chosen language, or a
  // language with no catalogue, falls back to zh, and a code found nowhere gives nullopt.
  const Case cases[] = {
      {"en", 130040010, "bad time 2023-13"},
      {"EN", 130040010, "bad time 2023-13"},  // requests may use any case
      {"zh", 130040010, "时间错误 2023-13"},
      {"en", 400, "请求发生错误"},            // missing in en: taken from zh
      {"fr", 130040010, "时间错误 2023-13"},  // no catalogue: zh
      {"", 130040010, "时间错误 2023-13"},
      {"en", 999, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.language) + " " + std::to_string(c.code));
    EXPECT_EQ(catalogues.Lookup(c.language, c.code, data), c.want);
  }
  EXPECT_TRUE(catalogues.HasExact("en"));
  // Unlike Lookup, HasExact compares the language text exactly.
  EXPECT_FALSE(catalogues.HasExact("EN"));  // the gRPC side matches the text exactly
}

TEST(CataloguesTest, ChoosesTheRequestLanguage) {
  const auto catalogues = Catalogues::FromMessagesForTest({{"en", {}}, {"zh", {}}});
  struct Case {
    const char* lang;
    const char* locale;
    const char* accept;
    const char* want;
  };
  // The precedence is the lang parameter, then the locale, then Accept-Language, then the first
  // listed language.
  const Case cases[] = {
      {"fr", "en", "zh", "fr"},  // the query parameter wins even without a catalogue
      {"", "zh", "en", "zh"},   {"", "", "fr;q=0.9, zh-CN;q=0.8", "zh"},
      {"", "", "fr", "en"},  // no match: first listed
      {"", "", "", "en"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.lang) + "|" + c.locale + "|" + c.accept);
    EXPECT_EQ(catalogues.ChooseLanguage(c.lang, c.locale, c.accept), c.want);
  }
  // With no catalogues at all the choice is zh.
  EXPECT_EQ(Catalogues().ChooseLanguage("", "", "en"), "zh");
}

class CatalogueDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so it needs the string's writable buffer.
    std::string pattern = (fs::path(::testing::TempDir()) / "i18n_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    fs::remove_all(dir_, ec);
  }
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name) << text;
  }

  fs::path dir_;
};

TEST_F(CatalogueDirTest, LoadsEveryCatalogueInNameOrder) {
  Write("zh.yaml", "400: 请求发生错误\n130040010: \"时间 {{.Time}} 无效\"\n");
  // A message may be a map, in which case its "other" text is used; 401 has no value at all.
  Write("en-us.yaml", "400:\n  description: generic\n  other: bad request\n401:\n");
  Write("EN.yaml", "");
  // Only files at the top level are read, so this sub-directory and the file inside it are
  // ignored.
  fs::create_directory(dir_ / "drafts");  // sub-directories are not catalogues
  Write("drafts/notes.txt", "x");

  auto loaded = LoadCatalogues(dir_.string());
  ASSERT_TRUE(loaded.ok()) << loaded.error().Error();
  // File names are canonicalised and sorted: "EN" becomes en and "en-us" becomes en-US.
  EXPECT_EQ(loaded->Languages(), (std::vector<std::string>{"en", "en-US", "zh"}));
  EXPECT_EQ(loaded->Lookup("en-US", 400, json::object()), "bad request");
  EXPECT_EQ(loaded->Lookup("en-US", 401, json::object()), std::nullopt);  // empty entry
  // The empty en catalogue falls back to zh, with the placeholder filled.
  EXPECT_EQ(loaded->Lookup("en", 130040010, json{{"Time", "x"}}), "时间 x 无效");
  EXPECT_TRUE(loaded->HasExact("en-US"));
}

TEST_F(CatalogueDirTest, StopsOnBadDirectoriesAndFiles) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    const char* want_in_error;
  };
  // Each case gets its own sub-directory. The error must name the offending file or problem: a
  // bare "en" is reported as "en.yaml", and two files that canonicalise to one tag are reported
  // together.
  const Case cases[] = {
      {"not a tag", {{"zh.yaml", "400: x\n"}, {"notes.txt", "hello"}}, "notes.txt"},
      {"hidden file", {{".keep", ""}}, ".keep"},
      {"not yaml", {{"zh.yaml", "400: [unclosed\n"}}, "zh.yaml"},
      {"not a map", {{"zh.yaml", "- a\n- b\n"}}, "expected a map"},
      {"nested text", {{"zh.yaml", "400: [a, b]\n"}}, "message 400 is not a text"},
      {"missing yaml beside bare tag", {{"en", "400: x\n"}}, "en.yaml"},
      {"two files, one tag", {{"en.yaml", ""}, {"EN.yaml", ""}}, "both catalogues of en"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = dir_ / c.name;
    fs::create_directory(dir);
    for (const auto& [name, text] : c.files) std::ofstream(dir / name) << text;
    auto loaded = LoadCatalogues(dir.string());
    ASSERT_FALSE(loaded.ok());
    EXPECT_NE(loaded.error().Error().find(c.want_in_error), std::string::npos)
        << loaded.error().Error();
  }
}

TEST_F(CatalogueDirTest, UnreadableDirectoryFailsWithTheCause) {
  // The error carries the operating system's own reason text.
  auto missing = LoadCatalogues((dir_ / "absent").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().Error().find("No such file or directory"), std::string::npos)
      << missing.error().Error();

  Write("plain-file", "");
  auto not_dir = LoadCatalogues((dir_ / "plain-file").string());
  ASSERT_FALSE(not_dir.ok());
  EXPECT_NE(not_dir.error().Error().find("Not a directory"), std::string::npos)
      << not_dir.error().Error();
}

}  // namespace
}  // namespace service::i18n
