// Reading a required member of a record: one wording, naming where the record came from and
// the member, for a missing member, a record that is not an object and a member of the wrong
// type; never the JSON library's own words.

#include "helpers/records.hpp"

#include <gtest/gtest.h>

#include <string>

#include "errors.hpp"
#include "net/request.hpp"

namespace mirava {
namespace {

// The description of the record passed to every reader; each expected failure text repeats it word
// for word.
const std::string FROM = "the reply from https://x.org/api/v2/assets/a1.json";

// Picks which of the four required readers read() calls.
enum class Reader { Any, Text, Object, List };

struct Case {
  const char* record;
  Reader reader;
  const char* key;
  // The reader's name, the record, the member and the expected failure text make up one row.
  const char* expected;  // the failure's text; nullptr when the member is read
};

// Every reader's result is turned into text so that all rows compare the same way: the text reader
// gives the string itself, and the others give the member's JSON dump.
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
  // Reached only for a value outside the four enumerators, so every path returns a value.
  return {};
}

TEST(Required, NamesTheRecordItsAddressAndTheMember) {
  // The wording is fixed: a missing member, or a record that is not an object, gives "Missing
  // `key`: <from> has no `key`" or "... is not a JSON object"; a member of the wrong type gives
  // "Wrong `key`: <from> has a `key` that is not text / an object / a list". A null member still
  // counts as present for required.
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
    // When a row expects success, the member read must equal the record's own member, compared as
    // a plain string for text and as a dump otherwise.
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

TEST(ParseJson, SaysWhatIsWrongInOurWords) {
  const std::string answer = "The answer from https://x.org/api/v2/assets/a1/ (status 200) ";
  const struct {
    const char* body;
    std::string expected;
  } cases[] = {
      {"", answer + "is not JSON: it is empty"},
      {" \r\n", answer + "is not JSON: it is empty"},
      {R"({"results": [)", answer + "is not JSON: it ends too soon"},
      {"<html>Sign in</html>", answer + "is not JSON: it goes wrong at byte 1"},
      {R"({"a": 1} {"b": 2})", answer + "is not JSON: it goes wrong at byte 10"},
      {R"({"a": "\udcff"})", answer + "is not JSON: it goes wrong at byte 13"},
      {R"({"a": [1e999]})", answer + "is not JSON: it holds a number too large to read"},
      {"-1e400", answer + "is not JSON: it holds a number too large to read"},
  };
  http::Response response;
  response.status = 200;
  response.url = "https://x.org/api/v2/assets/a1/";
  for (const auto& c : cases) {
    response.body = c.body;
    try {
      (void)parse_json(response);
      ADD_FAILURE() << "read as JSON: " << c.body;
    } catch (const Failure& failure) {
      EXPECT_EQ(std::string(failure.what()), c.expected) << c.body;
      // Every failure to parse a reply is put down to the server.
      EXPECT_EQ(failure.kind(), FailureKind::server) << c.body;
    }
  }
}

// page_results accepts an object whose "results" is a list of objects, and an empty object counts
// as a record. With with_next set, the page must also have "next", so {"results": []} passes only
// without it. Otherwise the whole page, or the first element that is not an object, is quoted in
// the failure.
TEST(PageResults, TakesAListOfRecordsOnly) {
  const std::string address = "https://x.org/api/v2/assets/a1/data";
  const std::string reply = "The reply from " + address;
  const struct {
    const char* page;
    bool with_next;
    std::string expected;  // empty when the page is read
  } cases[] = {
      {R"({"next": null, "results": [{"_uuid": "a"}, {}]})", true, ""},
      {R"({"results": []})", false, ""},
      {R"({"results": []})", true, reply + R"( is not a list of submissions: {"results":[]})"},
      {R"({"results": {"_uuid": "a"}})", false,
       reply + R"( is not a list of submissions: {"results":{"_uuid":"a"}})"},
      {R"([{"_uuid": "a"}])", false, reply + R"( is not a list of submissions: [{"_uuid":"a"}])"},
      {R"({"results": [{"_uuid": "a"}, 5]})", false,
       reply + " lists something that is not a submission record: 5"},
      {R"({"results": [["é", null]]})", false,
       reply + R"( lists something that is not a submission record: ["é",null])"},
  };
  for (const auto& c : cases) {
    json page = json::parse(c.page);
    try {
      // The result is a reference into page, so it is compared against page["results"] while page
      // is still alive.
      const json& results = page_results(page, address, c.with_next);
      EXPECT_EQ(c.expected, "") << c.page;
      EXPECT_EQ(results, page["results"]);
    } catch (const Failure& failure) {
      EXPECT_EQ(std::string(failure.what()), c.expected) << c.page;
    }
  }
}

// beginning_of keeps at most n bytes of the dump, steps back to a character boundary and appends
// "…" when it cuts. "éé" dumps to 6 bytes, 1 + 2 + 2 + 1, so 6 keeps it whole with no mark.
// "[1,2,3]" is 7 bytes, so a limit of 4 keeps "[1,2".
TEST(BeginningOf, CutsBetweenCharactersOnly) {
  // "é" is two bytes: a cut after the opening quote and one byte of it keeps the quote alone.
  EXPECT_EQ(beginning_of(json("éé"), 2), "\"…");
  EXPECT_EQ(beginning_of(json("éé"), 3), "\"é…");
  EXPECT_EQ(beginning_of(json("éé"), 6), "\"éé\"");
  EXPECT_EQ(beginning_of(json::array({1, 2, 3}), 4), "[1,2…");
}

// headers_of and params_of turn an endpoint's "headers" and "params" objects into http::Fields,
// and a number becomes its text, so the limit 5 gives "5". A missing member, or one that is not an
// object, throws Failure.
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
