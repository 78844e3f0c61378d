// Submissions as JSON and XML pages: paging, `next`, queries, field selection, records,
// attachments, bulk validation statuses and analysis data.
#include <gtest/gtest.h>

#include <map>
#include <pugixml.hpp>
#include <regex>

#include "sandbox_test_util.hpp"

namespace mirava::testing {
namespace {

// The query parameters of an address, decoded ("+" is a space).
std::multimap<std::string, std::string> query_of(const std::string& url) {
  // "+" becomes a space and "%XX" becomes its byte. A "%" without two characters after it is kept
  // as is, and non-hex digits make stoi throw.
  auto decode = [](const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '+') {
        out += ' ';
      } else if (text[i] == '%' && i + 2 < text.size()) {
        out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        out += text[i];
      }
    }
    return out;
  };
  std::multimap<std::string, std::string> out;
  // An address without "?" has no parameters.
  const auto mark = url.find('?');
  if (mark == std::string::npos) {
    return out;
  }
  std::string rest = url.substr(mark + 1);
  std::size_t start = 0;
  // The loop runs while start is at most the length, so a trailing "&" or an empty query adds an
  // entry with an empty name. A piece without "=" gets an empty value.
  while (start <= rest.size()) {
    auto end = rest.find('&', start);
    if (end == std::string::npos)
      end = rest.size();
    const std::string piece = rest.substr(start, end - start);
    const auto eq = piece.find('=');
    out.emplace(decode(piece.substr(0, eq)),
                eq == std::string::npos ? "" : decode(piece.substr(eq + 1)));
    start = end + 1;
  }
  return out;
}

// The _id of each result in page order. get<int> throws if an _id is not an integer.
std::vector<int> ids_of(const Json& page) {
  std::vector<int> ids;
  for (const auto& record : page["results"]) {
    ids.push_back(record["_id"].get<int>());
  }
  return ids;
}

TEST(SubmissionData, JsonPagesFollowNextToTheEnd) {
  Sandbox sandbox(base_seed(7));
  const Api alice(sandbox.portal_url(), "tok-alice");
  const std::string fields = R"(["_uuid"])";
  // A limit of 3 with fields naming only _uuid. The fields list is JSON text, percent-encoded.
  Json page =
      alice.get("/api/v2/assets/aSrc1/data/?format=json&limit=3&fields=" + encode(fields)).json();
  std::vector<std::string> uuids;
  std::vector<std::size_t> sizes;
  // Follows next until it is null. Every page reports the full count of 7, not the number of
  // records on the page.
  for (;;) {
    EXPECT_EQ(page["count"], 7);
    sizes.push_back(page["results"].size());
    for (const auto& record : page["results"]) {
      // Only the named field, and `_id`, which the server always keeps.
      EXPECT_EQ(record.size(), 2u) << record.dump();
      EXPECT_TRUE(record.contains("_id"));
      uuids.push_back(record["_uuid"]);
    }
    if (page["next"].is_null()) {
      break;
    }
    const std::string next = page["next"];
    // next must be an absolute address on the same data endpoint, and it carries the original
    // format, limit and fields.
    ASSERT_EQ(next.rfind(sandbox.portal_url() + "/api/v2/assets/aSrc1/data/?", 0), 0u) << next;
    const auto query = query_of(next);
    EXPECT_EQ(query.find("format")->second, "json");
    EXPECT_EQ(query.find("limit")->second, "3");
    EXPECT_EQ(query.find("fields")->second, fields);
    page = alice.get_url(next).json();  // requested as it stands
  }
  // Seven submissions with a limit of 3 make pages of 3, 3 and 1.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{3, 3, 1}));
  std::vector<std::string> expected;
  for (int i = 1; i <= 7; ++i) {
    expected.push_back(uuid_n(i));
  }
  // The uuids arrive in seed order, with no gap or repeat across pages.
  EXPECT_EQ(uuids, expected);
}

TEST(SubmissionData, NextRepeatsTheQueryWithTheStartMoved) {
  Sandbox sandbox(base_seed(9));
  const Api alice(sandbox.portal_url(), "tok-alice");
  // Only four of the five uuids exist among nine submissions, since there is no 42. Results come
  // in _id order, not in the order of the $in list.
  const Json query = {
      {"_uuid", {{"$in", {uuid_n(8), uuid_n(2), uuid_n(5), uuid_n(9), uuid_n(42)}}}}};
  // The target has no trailing slash after "data". The query is compared after parsing, so its
  // formatting does not matter.
  const Json first =
      alice
          .get("/api/v2/assets/aSrc1/data?limit=2&format=json&query=" + encode(query.dump(-1, ' ')))
          .json();
  EXPECT_EQ(first["count"], 4);
  EXPECT_EQ(ids_of(first), (std::vector<int>{2, 5}));
  // The query comes back unchanged. start = 2, which is 0 plus the limit, and limit appears only
  // once.
  const auto params = query_of(first["next"]);
  EXPECT_EQ(Json::parse(params.find("query")->second), query);
  EXPECT_EQ(params.find("start")->second, "2");
  EXPECT_EQ(params.count("limit"), 1u);

  const Json second = alice.get_url(first["next"]).json();
  // The second page holds the last two matches, 8 and 9, and ends the chain.
  EXPECT_EQ(ids_of(second), (std::vector<int>{8, 9}));
  EXPECT_TRUE(second["next"].is_null());
  EXPECT_FALSE(second["previous"].is_null());

  // A client that adds its parameters again to a `next` address gets the same page: the last
  // value of a repeated name wins.
  const Json again =
      alice.get_url(first["next"].get<std::string>() + "&format=json&limit=2").json();
  // The repeated format and limit do not change the start carried over from next, so the page is
  // the same.
  EXPECT_EQ(ids_of(again), (std::vector<int>{8, 9}));
}

TEST(SubmissionData, QueriesSelectSubmissions) {
  Json seed = base_seed(5);
  // submissions[1] is _id 2 and submissions[3] is _id 4.
  seed["projects"][0]["submissions"][1]["validation_status"] = "validation_status_approved";
  seed["projects"][0]["submissions"][3]["validation_status"] = "validation_status_on_hold";
  Sandbox sandbox(seed);
  const Api alice(sandbox.portal_url(), "tok-alice");
  struct Case {
    std::string query;
    std::vector<int> ids;
  };
  // $exists accepts the strings "true" and "false" as well as booleans. "_validation_status.uid"
  // is a dotted path and "group/q1" names an answer field. Top-level keys combine as AND, so $nin
  // with $lt leaves only 2. An empty query matches everything.
  const Case cases[] = {
      {R"({"_uuid": {"$in": [")" + uuid_n(4) + R"(", ")" + uuid_n(1) + R"("]}})", {1, 4}},
      {R"({"_uuid": {"$in": []}})", {}},
      {R"({"_validation_status.uid": {"$exists": "true"}})", {2, 4}},
      {R"({"_validation_status.uid": {"$exists": true}})", {2, 4}},
      {R"({"_validation_status.uid": {"$exists": "false"}})", {1, 3, 5}},
      {R"({"_validation_status.uid": {"$exists": false}})", {1, 3, 5}},
      {R"({"_validation_status.uid": "validation_status_on_hold"})", {4}},
      {R"({"group/q1": "answer 3"})", {3}},
      {R"({"_id": {"$gte": 4}})", {4, 5}},
      {R"({"$or": [{"_id": 1}, {"_uuid": ")" + uuid_n(5) + R"("}]})", {1, 5}},
      {R"({"_uuid": {"$nin": [")" + uuid_n(1) + R"("]}, "_id": {"$lt": 3}})", {2}},
      {R"({})", {1, 2, 3, 4, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const Answer answer =
        alice.get("/api/v2/assets/aSrc1/data/?format=json&query=" + encode(c.query));
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(ids_of(answer.json()), c.ids);
    // count is the number of matches, not the number of submissions.
    EXPECT_EQ(answer.json()["count"], c.ids.size());
    // The XML list applies the same query.
    pugi::xml_document doc;
    // The XML list takes no format parameter and counts the children of root/results.
    const Answer xml = alice.get("/api/v2/assets/aSrc1/data.xml?query=" + encode(c.query));
    ASSERT_TRUE(doc.load_string(xml.body.c_str()));
    EXPECT_EQ(std::distance(doc.child("root").child("results").children().begin(),
                            doc.child("root").child("results").children().end()),
              static_cast<std::ptrdiff_t>(c.ids.size()));
  }
}

TEST(SubmissionData, MalformedListParametersAreRefused) {
  Sandbox sandbox(base_seed());
  const Api alice(sandbox.portal_url(), "tok-alice");
  // In order: query not JSON; query an array; $in with a non-array; an unknown operator; fields an
  // object; fields with a non-string; fields not JSON; limit not a number; a negative start; start
  // not a number.
  const std::string cases[] = {"query=" + encode("{bad"),
                               "query=" + encode("[1, 2]"),
                               "query=" + encode(R"({"_uuid": {"$in": "x"}})"),
                               "query=" + encode(R"({"_uuid": {"$near": 1}})"),
                               "fields=" + encode("{}"),
                               "fields=" + encode("[1]"),
                               "fields=" + encode("_uuid"),
                               "limit=ten",
                               "start=-1",
                               "start=x"};
  for (const std::string& c : cases) {
    SCOPED_TRACE(c);
    EXPECT_EQ(alice.get("/api/v2/assets/aSrc1/data/?format=json&" + c).status, 400);
    // The XML list refuses the same parameters as the JSON list.
    EXPECT_EQ(alice.get("/api/v2/assets/aSrc1/data.xml?" + c).status, 400);
  }
}

TEST(SubmissionData, RecordsCarryTheServersFields) {
  Json seed = base_seed(2);
  auto& first = seed["projects"][0]["submissions"][0];
  // Only the first submission gets attachments, a validation status and supplemental details. The
  // second shows the defaults.
  first["attachments"] = {{{"filename", "photo_1.jpg"}, {"data", "JPEG"}},
                          {{"filename", "voice.m4a"}, {"data", "AUDIO"}}};
  first["validation_status"] = "validation_status_not_approved";
  first["supplemental_details"] = {
      {"q1", {{"transcript", {{"value", "hi"}, {"languageCode", "en"}}}}}};
  Sandbox sandbox(seed);
  const Api alice(sandbox.portal_url(), "tok-alice");
  const Json results = alice.get("/api/v2/assets/aSrc1/data/?format=json").json()["results"];
  ASSERT_EQ(results.size(), 2u);

  const Json& record = results[0];
  EXPECT_EQ(record["_id"], 1);
  EXPECT_EQ(record["_uuid"], uuid_n(1));
  // _uuid is the bare uuid, while meta/instanceID keeps the "uuid:" prefix found in the XML.
  EXPECT_EQ(record["meta/instanceID"], "uuid:" + uuid_n(1));
  EXPECT_EQ(record["tallybox/uuid"], kFormUuid);
  EXPECT_EQ(record["group/q1"], "answer 1");
  EXPECT_TRUE(record["_submission_time"].is_string());
  EXPECT_EQ(record["_validation_status"]["uid"], "validation_status_not_approved");
  // The label is derived from the uid.
  EXPECT_EQ(record["_validation_status"]["label"], "Not Approved");
  EXPECT_EQ(record["_supplementalDetails"], first["supplemental_details"]);
  ASSERT_EQ(record["_attachments"].size(), 2u);
  int with_suffix = 0;
  for (std::size_t i = 0; i < 2; ++i) {
    const Json& attachment = record["_attachments"][i];
    const std::string name = first["attachments"][i]["filename"];
    // The filename is a path: owner/attachments/form_uuid/submission uuid/name.
    EXPECT_EQ(attachment["filename"],
              "alice/attachments/" + kFormUuid + "/" + uuid_n(1) + "/" + name);
    const std::string url = attachment["download_url"];
    EXPECT_EQ(url.rfind(sandbox.portal_url() + "/", 0), 0u) << url;
    // The size > 12 check guards the substr. It counts the addresses that end in "?format=json".
    with_suffix += url.size() > 12 && url.substr(url.size() - 12) == "?format=json" ? 1 : 0;
    EXPECT_TRUE(attachment.contains("mimetype"));
  }
  EXPECT_EQ(with_suffix, 1) << "one of two download addresses carries the format suffix";
  // A ".jpg" name gives image/jpeg.
  EXPECT_EQ(record["_attachments"][0]["mimetype"], "image/jpeg");

  const Json& plain = results[1];
  // Without a validation status the field is an empty object, without details the key is absent,
  // and without attachments the list is empty.
  EXPECT_EQ(plain["_validation_status"], Json::object());
  EXPECT_FALSE(plain.contains("_supplementalDetails"));
  EXPECT_TRUE(plain["_attachments"].empty());
}

TEST(SubmissionData, XmlPageSplicesEachSubmissionExactly) {
  // The first stored submission uses single and double quotes, a namespaced meta group, character
  // references, CDATA, a comment and both empty-element forms.
  const std::vector<std::string> stored = {
      // Attribute order, quoting, character references, CDATA, comments, empty elements and
      // white space must all come back exactly as stored.
      "<aSrc1 version='2' id=\"aSrc1\" xmlns:orx=\"http://openrosa.org/xforms\">\n  <name>S&#227;o "
      "Tom&#233; &amp; "
      "Pr&#237;ncipe</name>\n  <note><![CDATA[<b>bold</b>]]></note><!-- kept -->\n  "
      "<empty/><blank></blank>\n"
      "  <orx:meta><orx:instanceID>uuid:" +
          uuid_n(1) + "</orx:instanceID></orx:meta>\n</aSrc1>",
      submission_xml(uuid_n(2), "<group><q1>caf\xC3\xA9 \xE2\x85\x93</q1></group>"),
      submission_xml(uuid_n(3), "<q1>three</q1>"),
  };
  Json seed = base_seed(0);
  for (std::size_t i = 0; i < stored.size(); ++i) {
    // Only the first submission has an XML declaration. The expected results string omits it, so
    // the server must drop the declaration before splicing.
    const std::string declaration = i == 0 ? "<?xml version='1.0' encoding='UTF-8' ?>\n" : "";
    seed["projects"][0]["submissions"].push_back({{"xml", declaration + stored[i]}});
  }
  Sandbox sandbox(seed);
  const Api alice(sandbox.portal_url(), "tok-alice");
  const Answer page = alice.get("/api/v2/assets/aSrc1/data.xml");
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.header("Content-Type").find("xml"), std::string::npos);
  // The stored submissions must appear back to back inside results, byte for byte, with nothing
  // between them.
  const std::string results = "<results>" + stored[0] + stored[1] + stored[2] + "</results>";
  EXPECT_NE(page.body.find(results), std::string::npos) << page.body;

  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(page.body.c_str()));
  // On the last page, next holds the text "None", not an empty element.
  EXPECT_STREQ(doc.child("root").child_value("next"), "None");
  EXPECT_STREQ(doc.child("root").child_value("count"), "3");
  // The namespaced orx:meta still yields the first submission's _uuid.
  EXPECT_EQ(alice.get("/api/v2/assets/aSrc1/data/1/?format=json").json()["_uuid"], uuid_n(1));
  // A trailing slash after "data.xml" and "data/?format=xml" serve the same spliced XML.
  for (const std::string target :
       {"/api/v2/assets/aSrc1/data.xml/", "/api/v2/assets/aSrc1/data/?format=xml"}) {
    EXPECT_NE(alice.get(target).body.find(results), std::string::npos) << target;
  }
}

TEST(SubmissionData, XmlPagesLinkToTheNextUntilNone) {
  Sandbox sandbox(base_seed(5));
  const Api alice(sandbox.portal_url(), "tok-alice");
  std::string address = sandbox.portal_url() + "/api/v2/assets/aSrc1/data.xml?limit=2";
  std::vector<std::string> uuids;
  int pages = 0;
  // Follows next until "None". The page limit stops a chain that never ends.
  while (address != "None") {
    ASSERT_LT(++pages, 10);
    const Answer answer = alice.get_url(address);
    ASSERT_EQ(answer.status, 200) << address;
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(answer.body.c_str()));
    for (const auto& submission : doc.child("root").child("results").children()) {
      // Reads each submission's meta/instanceID, which includes the "uuid:" prefix.
      uuids.push_back(submission.child("meta").child_value("instanceID"));
    }
    address = doc.child("root").child_value("next");
    if (address != "None") {
      EXPECT_EQ(address.rfind(sandbox.portal_url() + "/api/v2/assets/aSrc1/data.xml?", 0), 0u);
      EXPECT_EQ(query_of(address).find("limit")->second, "2");
    }
  }
  // Five submissions with a limit of 2 make pages of 2, 2 and 1.
  EXPECT_EQ(pages, 3);
  ASSERT_EQ(uuids.size(), 5u);
  EXPECT_EQ(uuids[4], "uuid:" + uuid_n(5));

  // A page past the end is empty and last.
  pugi::xml_document past;
  // start = 10 lies beyond the five submissions.
  ASSERT_TRUE(
      past.load_string(alice.get("/api/v2/assets/aSrc1/data.xml?limit=2&start=10").body.c_str()));
  EXPECT_TRUE(past.child("root").child("results").children().begin() ==
              past.child("root").child("results").children().end());
  EXPECT_STREQ(past.child("root").child_value("next"), "None");
}

TEST(SubmissionData, AttachmentsDownloadWithOrWithoutTheFormatSuffix) {
  Json seed = base_seed(1);
  // The second attachment is given as Base64 text so that it can hold a NUL byte and high bytes.
  seed["projects"][0]["submissions"][0]["attachments"] = {
      {{"filename", "a.jpg"}, {"data", "first"}},
      {{"filename", "b.jpg"}, {"data_base64", base64(std::string("\x00\xff\x10", 3))}}};
  Sandbox sandbox(seed);
  const Api alice(sandbox.portal_url(), "tok-alice");
  const Json attachments =
      alice.get("/api/v2/assets/aSrc1/data/?format=json").json()["results"][0]["_attachments"];
  const std::string expected[] = {"first", std::string("\x00\xff\x10", 3)};
  for (std::size_t i = 0; i < 2; ++i) {
    std::string url = attachments[i]["download_url"];
    // Removes "?format=json" where present. When it is absent, find gives npos and substr keeps
    // the whole address.
    const auto suffix = url.find("?format=json");
    const std::string bare = url.substr(0, suffix);
    SCOPED_TRACE(url);
    EXPECT_EQ(alice.get_url(bare).body, expected[i]);
    EXPECT_EQ(alice.get_url(bare + "?format=json").body, expected[i]);
    // A download needs a token (401 without one) and belongs to the owner (404 for bob).
    EXPECT_EQ(Api(sandbox.portal_url(), "").get_url(bare).status, 401);
    EXPECT_EQ(Api(sandbox.portal_url(), "tok-bob").get_url(bare).status, 404);
  }
}

TEST(SubmissionData, GeneratedGibibyteAttachmentIsStreamed) {
  // 2^30 bytes, declared by size alone with no data, so the server must generate the contents.
  constexpr std::uint64_t kSize = 1ull << 30;
  Json seed = base_seed(1);
  seed["projects"][0]["submissions"][0]["attachments"] = {
      {{"filename", "huge.bin"}, {"size", kSize}}};
  Sandbox sandbox(seed);
  const Api alice(sandbox.portal_url(), "tok-alice");
  const std::string url = alice.get("/api/v2/assets/aSrc1/data/?format=json")
                              .json()["results"][0]["_attachments"][0]["download_url"];
  const auto [base, target] = split_url(url.substr(0, url.find("?format=json")));

  // The documented pattern: word k = splitmix64 finaliser of (seed + k), little-endian, with
  // seed = FNV-1a 64 over "{_uuid}/{filename}".
  std::uint64_t seed_value = 0xcbf29ce484222325ULL;
  for (unsigned char c : uuid_n(1) + "/huge.bin") {
    seed_value = (seed_value ^ c) * 0x100000001b3ULL;
  }
  // Each word depends only on its index k, so the bytes at any offset can be computed without the
  // ones before them.
  auto word = [&](std::uint64_t k) {
    std::uint64_t x = seed_value + k + 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
  };
  // Byte i is byte i % 8 of word(i / 8), low byte first. For example, i = 9 takes word(1) shifted
  // right by 8.
  auto expected_bytes = [&](std::uint64_t offset, std::size_t length) {
    std::string out;
    for (std::uint64_t i = offset; i < offset + length; ++i) {
      out += static_cast<char>((word(i / 8) >> (8 * (i % 8))) & 0xFF);
    }
    return out;
  };

  auto client = alice.make_client();
  std::string length_header;
  std::string head;
  // The content receiver returns false once 100000 bytes have arrived, which cancels the transfer.
  // The failed result that this leaves is ignored on purpose.
  client.Get(
      target.c_str(), alice.headers(),
      [&](const httplib::Response& response) {
        length_header = response.get_header_value("Content-Length");
        return true;
      },
      [&](const char* data, std::size_t size) {
        head.append(data, size);
        return head.size() < 100000;  // enough: stop the download here
      });
  // Content-Length announces the full size even though only the start was read.
  EXPECT_EQ(length_header, std::to_string(kSize));
  ASSERT_GE(head.size(), 64u);
  EXPECT_EQ(head.substr(0, 64), expected_bytes(0, 64));

  // The tail, by range, without reading what lies between.
  httplib::Headers range = alice.headers();
  // An open-ended range from kSize - 12 asks for the last 12 bytes, which must come back as 206
  // Partial Content.
  range.emplace("Range", "bytes=" + std::to_string(kSize - 12) + "-");
  const auto tail = client.Get(target.c_str(), range);
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->status, 206);
  EXPECT_EQ(tail->body, expected_bytes(kSize - 12, 12));
}

TEST(SubmissionData, BulkValidationStatusReportsTheUpdatedCount) {
  Json seed = base_seed(4);
  // A second project of alice whose only submission also has _id 1, to show that updates stay
  // within their project.
  seed["projects"].push_back(
      {{"uid", "aOther"},
       {"owner", "alice"},
       {"versions", {{{"uid", "v1"}}}},
       {"submissions", {{{"xml", submission_xml(uuid_n(50), "", "aOther")}}}}});
  Sandbox sandbox(seed);
  const Api alice(sandbox.portal_url(), "tok-alice");
  auto update = [&](const Json& ids, const std::string& uid) {
    return alice.patch_json(
        "/api/v2/assets/aSrc1/data/validation_statuses.json",
        {{"payload", {{"submission_ids", ids}, {"validation_status.uid", uid}}}});
  };
  // Ids are strings. "99" does not exist and "3" is repeated, so only 1 and 3 are counted, making
  // 2.
  Answer answer = update({"1", "3", "99", "3"}, "validation_status_approved");
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(answer.json()["detail"], "2 submissions have been updated");
  // Any status uid is accepted, including one outside the known labels.
  answer = update({"2"}, "validation_status_custom");
  EXPECT_EQ(answer.json()["detail"], "1 submissions have been updated");

  const Json results = alice.get("/api/v2/assets/aSrc1/data/?format=json").json()["results"];
  EXPECT_EQ(results[0]["_validation_status"]["uid"], "validation_status_approved");
  EXPECT_EQ(results[0]["_validation_status"]["label"], "Approved");
  // by_whom records the account that made the change.
  EXPECT_EQ(results[0]["_validation_status"]["by_whom"], "alice");
  EXPECT_EQ(results[1]["_validation_status"]["uid"], "validation_status_custom");
  EXPECT_EQ(results[2]["_validation_status"]["uid"], "validation_status_approved");
  EXPECT_EQ(results[3]["_validation_status"], Json::object());
  // `_id` 1 of the other project is not touched.
  EXPECT_EQ(sandbox.state()["projects"][1]["submissions"][0]["validation_status"], Json::object());

  // Refused bodies: the uid is missing, the payload wrapper is missing, or the body is not JSON.
  for (const std::string body :
       {R"({"payload": {"submission_ids": ["1"]}})", R"({"submission_ids": ["1"]})", "x"}) {
    EXPECT_EQ(alice
                  .send("PATCH", "/api/v2/assets/aSrc1/data/validation_statuses.json", body,
                        "application/json")
                  .status,
              400)
        << body;
  }
  EXPECT_EQ(
      Api(sandbox.portal_url(), "tok-bob")
          .patch_json("/api/v2/assets/aSrc1/data/validation_statuses.json",
                      {{"payload", {{"submission_ids", {"1"}}, {"validation_status.uid", "x"}}}})
          .status,
      404);
}

TEST(SubmissionData, AnalysisPostsMergeIntoSupplementalDetails) {
  Json seed = base_seed(2);
  seed["projects"][0]["submissions"][0]["supplemental_details"] = {
      {"q1", {{"transcript", {{"value", "old"}, {"languageCode", "en"}}}}}};
  Sandbox sandbox(seed);
  const Api alice(sandbox.portal_url(), "tok-alice");
  // The post merges into the stored details: transcript.value is replaced, its languageCode is
  // kept, and a translation is added.
  const Json post = {
      {"submission", uuid_n(1)},
      {"q1",
       {{"transcript", {{"value", "new"}}}, {"translation", {{"fr", {{"value", "nouveau"}}}}}}}};
  ASSERT_EQ(alice.post_json("/advanced_submission_post/aSrc1", post).status, 200);
  // The address with a trailing slash is accepted too, and a submission without details gets new
  // ones.
  ASSERT_EQ(alice
                .post_json("/advanced_submission_post/aSrc1/",
                           {{"submission", uuid_n(2)},
                            {"q2", {{"qual", {{{"uuid", "u1"}, {"val", "c1"}}}}}}})
                .status,
            200);

  const Json results = alice.get("/api/v2/assets/aSrc1/data/?format=json").json()["results"];
  EXPECT_EQ(results[0]["_supplementalDetails"],
            Json::parse(R"({"q1": {"transcript": {"value": "new", "languageCode": "en"},
                                   "translation": {"fr": {"value": "nouveau"}}}})"));
  EXPECT_EQ(results[1]["_supplementalDetails"],
            Json::parse(R"({"q2": {"qual": [{"uuid": "u1", "val": "c1"}]}})"));

  // An unknown submission uuid gets 404. A body without "submission" or with broken JSON gets 400.
  EXPECT_EQ(alice.post_json("/advanced_submission_post/aSrc1", {{"submission", uuid_n(77)}}).status,
            404);
  EXPECT_EQ(alice.post_json("/advanced_submission_post/aSrc1", {{"q1", 1}}).status, 400);
  EXPECT_EQ(alice.send("POST", "/advanced_submission_post/aSrc1", "{", "application/json").status,
            400);
}

}  // namespace
}  // namespace mirava::testing
