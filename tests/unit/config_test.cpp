#include "helpers/config.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "errors.hpp"

namespace mirava {
namespace {
namespace fs = std::filesystem;

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/mirava-config-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    Config::set_base_dir(root_);
    config_path_ = (root_ / "config.json").string();
    write(config_path_, R"({
  "src": {"intake_url": "https://in.example", "portal_url": "https://po.example", "token": "s-tok",
          "asset_uid": "aSrc", "extra": "kept", "api_v1": "replaced"},
  "dest": {"intake_url": "https://in2.example", "portal_url": "https://po2.example",
           "token": "d-tok", "asset_uid": ""},
  "other": 1
})");
  }
  void TearDown() override {
    Config::reset();
    Config::set_base_dir({});
    fs::remove_all(root_);
  }
  static void write(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  fs::path failures() const { return root_ / ".log" / "failures.txt"; }

  fs::path root_;
  std::string config_path_;
};

TEST_F(ConfigTest, EndpointSetHoldsFileMembersThenDerivedKeysInOrder) {
  Config& config = Config::create(config_path_, false, false);
  std::vector<std::string> keys;
  for (auto it = config.src.begin(); it != config.src.end(); ++it)
    keys.push_back(it.key());
  const std::vector<std::string> expected = {"intake_url",
                                             "portal_url",
                                             "token",
                                             "asset_uid",
                                             "extra",
                                             "api_v1",
                                             "api_v2",
                                             "assets_url",
                                             "asset_url",
                                             "asset_url_json",
                                             "submission_url",
                                             "forms_url",
                                             "headers",
                                             "params",
                                             "deployment_url",
                                             "xml_url",
                                             "data_url",
                                             "files_url",
                                             "validation_statuses_url",
                                             "advanced_submission_url"};
  EXPECT_EQ(keys, expected);
  const json& s = config.src;
  EXPECT_EQ(s["api_v1"], "https://in.example/api/v1");
  EXPECT_EQ(s["asset_url"], "https://po.example/api/v2/assets/aSrc");
  EXPECT_EQ(s["asset_url_json"], "https://po.example/api/v2/assets/aSrc.json");
  EXPECT_EQ(s["deployment_url"], "https://po.example/api/v2/assets/aSrc/deployment/");
  EXPECT_EQ(s["files_url"], "https://po.example/api/v2/assets/aSrc/files/");
  EXPECT_EQ(s["validation_statuses_url"],
            "https://po.example/api/v2/assets/aSrc/data/validation_statuses.json");
  EXPECT_EQ(s["advanced_submission_url"], "https://po.example/advanced_submission_post/aSrc");
  EXPECT_EQ(s["headers"].dump(), R"({"Authorization":"Token s-tok"})");
  EXPECT_EQ(s["params"].dump(), R"({"format":"json"})");
  EXPECT_EQ(config.dest["asset_url"], "https://po2.example/api/v2/assets/");
  EXPECT_EQ(config.dest["advanced_submission_url"],
            "https://po2.example/advanced_submission_post/");
}

// The run, not the configuration, clears the file: only once it has recorded the list where a
// run that dies cannot lose it.
TEST_F(ConfigTest, FailuresFileIsReadInTextModeAndLeftForTheRun) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"u1\nu2\n", {"u1", "u2"}},
      {"u1\nu2", {"u1"}},
      {"", {}},
      {"u1\r\nu2\ru3\n", {"u1", "u2", "u3"}},
      {" u1 \n\n", {" u1 ", ""}},
  };
  for (const auto& [text, expected] : cases) {
    fs::create_directories(failures().parent_path());
    write(failures(), text);
    Config& config = Config::create(config_path_, false, false);
    EXPECT_EQ(config.last_failed_uuids, expected) << text;
    EXPECT_TRUE(fs::exists(failures()));
  }
}

TEST_F(ConfigTest, CreatesTheLogFolderAndFailsWhenAFileIsInItsPlace) {
  Config::create(config_path_, false, false);
  EXPECT_TRUE(fs::is_directory(root_ / ".log"));
  fs::remove_all(root_ / ".log");
  write(root_ / ".log", "not a folder");
  EXPECT_THROW(Config::create(config_path_, false, false), Failure);
  EXPECT_FALSE(Config::exists());
}

TEST_F(ConfigTest, UpdateConfigRederivesOneSideFromTheFile) {
  Config& config = Config::create(config_path_, false, true);
  config.src["params"] = json{{"format", "json"}, {"limit", 1000}};
  const json src_before = config.src;
  // A change to the file after construction reaches the re-derived side only.
  std::ifstream in(config_path_);
  std::stringstream text;
  text << in.rdbuf();
  std::string changed = text.str();
  changed.replace(changed.find("d-tok"), 5, "d-new");
  changed.replace(changed.find("s-tok"), 5, "s-new");
  write(config_path_, changed);

  config.update_config("dest", json{{"asset_uid", "aNew"}});
  EXPECT_EQ(config.src, src_before);
  EXPECT_EQ(config.dest["asset_uid"], "aNew");
  for (const char* key : {"asset_url", "asset_url_json", "deployment_url", "xml_url", "data_url",
                          "files_url", "validation_statuses_url", "advanced_submission_url"}) {
    EXPECT_NE(config.dest[key].get<std::string>().find("aNew"), std::string::npos) << key;
  }
  EXPECT_EQ(config.dest["headers"]["Authorization"], "Token d-new");
}

TEST_F(ConfigTest, DataQueryListsTheFailuresInFileOrder) {
  fs::create_directories(failures().parent_path());
  write(failures(), "b\na\n");
  Config& config = Config::create(config_path_, false, false);
  EXPECT_EQ(config.data_query().dump(), R"({"_uuid":{"$in":["b","a"]}})");
}

TEST_F(ConfigTest, EmptyPathSelectsTheDefaultLocation) {
  Config& config = Config::create(std::string(), false, false);
  EXPECT_EQ(fs::path(config.config_file), root_ / "config.json");
}

TEST_F(ConfigTest, BadFilesFailWithAClearMessage) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "not valid JSON: it is empty"},
      {R"({"src": {"throttle": 1e999}})", "not valid JSON: it holds a number too large to read"},
      {"[1, 2]", "not a JSON object"},
      {R"({"src": {}})", "Missing `intake_url`"},
      {R"({"src": {"intake_url": "https://a", "portal_url": "https://b", "token": "t",
                   "asset_uid": "x"}})",
       "Missing `dest`"},
      {R"({"src": {"intake_url": "a", "portal_url": "b", "token": "t", "asset_uid": "../x"},
           "dest": {"intake_url": "a", "portal_url": "b", "token": "t", "asset_uid": ""}})",
       "Invalid asset_uid"},
      {R"({"src": {"intake_url": "https://a", "portal_url": "https://b", "token": "t",
                   "asset_uid": "x", "throttle": "0.5"}})",
       "Invalid `throttle`: \"0.5\" is not a number of seconds, 0 or more (`src` of"},
      {R"({"src": {"intake_url": "https://a", "portal_url": "https://b", "token": "t",
                   "asset_uid": "x", "throttle": -1}})",
       "Invalid `throttle`: -1"},
  };
  for (const auto& [text, message] : cases) {
    write(config_path_, text);
    try {
      Config::create(config_path_, false, false);
      ADD_FAILURE() << "no failure for: " << text;
    } catch (const Failure& e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
      EXPECT_EQ(failure_kind_name(e.kind()), failure_kind_name(FailureKind::configuration))
          << e.what();
      EXPECT_EQ(std::string(e.what()).find("json.exception"), std::string::npos) << e.what();
    }
  }
  for (const fs::path& unreadable : {root_ / "missing.json", root_}) {
    try {
      Config::create(unreadable.string(), false, false);
      ADD_FAILURE() << "no failure for " << unreadable;
    } catch (const Failure& e) {
      EXPECT_EQ(failure_kind_name(e.kind()), failure_kind_name(FailureKind::configuration))
          << e.what();
    }
  }
}

TEST(ConfigAddresses, BaseAddressesMustSayHowTheyAreReached) {
  const auto side = [](const std::string& portal) {
    return json{{"intake_url", "https://in.example"},
                {"portal_url", portal},
                {"token", "t"},
                {"asset_uid", "aSrc"}};
  };
  for (const char* url : {"https://po.example", "HTTPS://po.example", "http://127.0.0.1:8000",
                          "https://user:pw@po.example/prefix"})
    EXPECT_EQ(Config::_append_additional_config_data(side(url))["api_v2"],
              std::string(url) + "/api/v2");
  for (const char* url : {"po.example", "po.example:443", "ftp://po.example", "https://", "",
                          "https:/po.example", " https://po.example", "//po.example"}) {
    try {
      Config::_append_additional_config_data(side(url));
      ADD_FAILURE() << "accepted: " << url;
    } catch (const Failure& e) {
      EXPECT_EQ(std::string(e.what()), "Invalid `portal_url`: `" + std::string(url) +
                                           "` is not an address that begins with https:// (or "
                                           "http://)");
    }
  }
}

TEST_F(ConfigTest, SourceCacheFolderMustBeOnePlainName) {
  Config& config = Config::create(config_path_, false, false);
  EXPECT_EQ(config.src_cache_dir(), fs::path("attachments") / "aSrc");
  config.src["asset_uid"] = "..";
  EXPECT_THROW(config.src_cache_dir(), Failure);
  config.src["asset_uid"] = "";
  EXPECT_THROW(config.src_cache_dir(), Failure);
}

}  // namespace
}  // namespace mirava
