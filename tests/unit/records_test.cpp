// Reading a required member of a record: one wording, naming where the record came from and
// the member, for a missing member, a record that is not an object and a member of the wrong
// type; never the JSON library's own words.

#include "helpers/records.hpp"

#include <gtest/gtest.h>

#include <string>

#include "errors.hpp"

namespace mirava {
namespace {

const std::string FROM = "the reply from https://x.org/api/v2/assets/a1.json";

enum class Reader { Any, Text, Object, List };

struct Case {
  const char* record;
  Reader reader;
  const char* key;
  const char* expected;  // the failure's text; nullptr when the member is read
};

std::string read(const json& record, Reader reader, const char* key) {
  switch (reader) {
    case Reader::Any:
      return required(record, key, FROM).dump();
    case Reader::Text:
      return required_text(record, key, FROM);
    case Reader::Object:
      return required_object(record, key, FROM).dump();
    case Reader::List:
      return required_list(record, key, FROM).dump();
  }
  return {};
}

TEST(Required, NamesTheRecordItsAddressAndTheMember) {
  const Case cases[] = {
      {R"({"uid": "a1"})", Reader::Any, "uid", nullptr},
      {R"({"uid": null})", Reader::Any, "uid", nullptr},
      {R"({"uid": "a1"})", Reader::Text, "uid", nullptr},
      {R"({"settings": {}})", Reader::Object, "settings", nullptr},
      {R"({"results": []})", Reader::List, "results", nullptr},
      {R"({"name": "Source"})", Reader::Any, "settings",
       "Missing `settings`: the reply from https://x.org/api/v2/assets/a1.json has no `settings`"},
      {R"({})", Reader::Text, "uid",
       "Missing `uid`: the reply from https://x.org/api/v2/assets/a1.json has no `uid`"},
      {R"([1, 2])", Reader::Any, "results",
       "Missing `results`: the reply from https://x.org/api/v2/assets/a1.json is not a JSON "
       "object"},
      {R"("text")", Reader::Text, "uid",
       "Missing `uid`: the reply from https://x.org/api/v2/assets/a1.json is not a JSON object"},
      {R"({"uid": 7})", Reader::Text, "uid",
       "Wrong `uid`: the reply from https://x.org/api/v2/assets/a1.json has a `uid` that is not "
       "text"},
      {R"({"settings": []})", Reader::Object, "settings",
       "Wrong `settings`: the reply from https://x.org/api/v2/assets/a1.json has a `settings` "
       "that is not an object"},
      {R"({"results": {"a": 1}})", Reader::List, "results",
       "Wrong `results`: the reply from https://x.org/api/v2/assets/a1.json has a `results` "
       "that is not a list"},
  };
  for (const Case& c : cases) {
    const json record = json::parse(c.record);
    if (c.expected == nullptr) {
      EXPECT_EQ(read(record, c.reader, c.key),
                c.reader == Reader::Text ? record[c.key].get<std::string>() : record[c.key].dump())
          << c.record;
      continue;
    }
    try {
      (void)read(record, c.reader, c.key);
      ADD_FAILURE() << "no failure for " << c.record;
    } catch (const Failure& failure) {
      EXPECT_EQ(std::string(failure.what()), c.expected) << c.record;
    }
  }
}

TEST(Required, EndpointSetHeadersBecomeFieldsInOnePlace) {
  const json side = json::parse(
      R"({"headers": {"Authorization": "Token t"}, "params": {"format": "json", "limit": 5}})");
  EXPECT_EQ(headers_of(side), (http::Fields{{"Authorization", "Token t"}}));
  EXPECT_EQ(params_of(side), (http::Fields{{"format", "json"}, {"limit", "5"}}));
  EXPECT_THROW(headers_of(json::object()), Failure);
  EXPECT_THROW(params_of(json::parse(R"({"params": "format=json"})")), Failure);
}

}  // namespace
}  // namespace mirava
