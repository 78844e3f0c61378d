// The collection service: the form list and the OpenRosa submission endpoint.
#include <gtest/gtest.h>

#include "sandbox_test_util.hpp"

namespace mirava::testing {
namespace {

// Builds the part the intake reads as the submission's XML, in httplib's order of field name,
// content, filename and content type. The field name is fixed, the filename is the instance uuid,
// and the content type is left empty, which the request log later shows as a part with no
// content_type key.
httplib::MultipartFormData xml_part(const std::string& xml, const std::string& uuid) {
  return {"xml_submission_file", xml, uuid, ""};
}

// Builds an attachment part whose field name and filename are the same string, with no content
// type.
httplib::MultipartFormData file_part(const std::string& name, const std::string& bytes) {
  return {name, bytes, name, ""};
}

// The extra project has only a uid and an owner and no versions, so it is undeployed and must not
// be listed. Alice's list therefore holds just the base seed's one deployed form.
TEST(CollectionService, FormListShowsTheCallersDeployedForms) {
  Json seed = base_seed();
  seed["projects"].push_back({{"uid", "aDraft"}, {"owner", "alice"}});
  Sandbox sandbox(seed);
  // The bare path and the format=json query must both answer the same JSON array.
  for (const std::string target : {"/api/v1/forms", "/api/v1/forms?format=json"}) {
    const Answer answer = Api(sandbox.intake_url(), "tok-alice").get(target);
    ASSERT_EQ(answer.status, 200) << target;
    const Json forms = answer.json();
    ASSERT_TRUE(forms.is_array());
    ASSERT_EQ(forms.size(), 1u);
    EXPECT_EQ(forms[0]["id_string"], kSourceUid);
    EXPECT_EQ(forms[0]["uuid"], kFormUuid);
    EXPECT_EQ(forms[0]["title"], "Household survey");
  }
  // Bob owns no deployed form, so his list is an empty array rather than an error, while a request
  // with no token at all gets 401.
  EXPECT_EQ(Api(sandbox.intake_url(), "tok-bob").get("/api/v1/forms").json(), Json::array());
  EXPECT_EQ(Api(sandbox.intake_url(), "").get("/api/v1/forms").status, 401);
}

TEST(CollectionService, NewSubmissionIsStoredVerbatimAndARepostChangesNothing) {
  // base_seed(3) seeds three submissions, so the new record is the fourth, with _id 4, and the
  // final count is four.
  Sandbox sandbox(base_seed(3));
  const Api intake(sandbox.intake_url(), "tok-alice");
  const std::string uuid = "9b2f6a1c-1d2e-4f00-8a1b-0c2d3e4f5a6b";
  // The character reference and the line breaks are kept so that the later equality check proves
  // the stored XML is exactly the text that was sent.
  const std::string xml =
      submission_xml(uuid, "\n  <photo>pic.jpg</photo>\n  <name>Jos&#233;</name>\n");
  // The posted part has an XML declaration in front, yet the stored xml must equal the text
  // without it, so the declaration is removed before storing.
  const httplib::MultipartFormDataItems items = {
      xml_part("<?xml version='1.0' encoding='UTF-8' ?>\n" + xml, uuid),
      file_part("pic.jpg", "JPEGBYTES")};

  const Answer created = intake.post_multipart("/api/v1/submissions", items);
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_NE(created.body.find("OpenRosaResponse"), std::string::npos);
  // A second post with the same uuid answers 202. So does the trailing-slash path carrying the XML
  // alone, and neither adds a record, as the count of four shows.
  const Answer repeated = intake.post_multipart("/api/v1/submissions", items);
  EXPECT_EQ(repeated.status, 202);
  EXPECT_EQ(intake.post_multipart("/api/v1/submissions/", {xml_part(xml, uuid)}).status, 202);

  const Json submissions = sandbox.state()["projects"][0]["submissions"];
  ASSERT_EQ(submissions.size(), 4u);
  const Json& stored = submissions[3];
  EXPECT_EQ(stored["_id"], 4);
  EXPECT_EQ(stored["_uuid"], uuid);
  EXPECT_EQ(stored["xml"], xml);
  ASSERT_EQ(stored["attachments"].size(), 1u);
  EXPECT_EQ(stored["attachments"][0]["filename"], "pic.jpg");
  EXPECT_EQ(stored["attachments"][0]["data_base64"], base64("JPEGBYTES"));

  // start=3 skips the three seeded records, so the page holds only the new one, with its stored
  // XML placed unchanged inside results.
  const Answer page =
      Api(sandbox.portal_url(), "tok-alice").get("/api/v2/assets/aSrc1/data.xml?start=3");
  EXPECT_NE(page.body.find("<results>" + xml + "</results>"), std::string::npos) << page.body;
}

// From the cases: an ordinary inner space becomes an underscore and outer whitespace is trimmed.
// Tabs, no-break spaces, control separators, U+2028, combining marks and bytes that are not UTF-8
// are removed. Punctuation such as parentheses, plus, equals and slash is dropped, while dots,
// hyphens, letters and number characters of any script are kept. For example, "my photo (1).jpg"
// gives "my_photo_1.jpg".
TEST(CollectionService, AttachmentsAreStoredUnderSanitisedNames) {
  struct Case {
    std::string sent;
    std::string stored;
  };
  const Case cases[] = {
      {"my photo (1).jpg", "my_photo_1.jpg"},
      {" \xC3\xA9t\xC3\xA9 2.png ", "\xC3\xA9t\xC3\xA9_2.png"},  // " été 2.png "
      {"a+b=c.txt", "abc.txt"},
      {"e\xCC\x81te.txt", "ete.txt"},                                    // combining acute dropped
      {"\xE2\x85\x93 cup.txt", "\xE2\x85\x93_cup.txt"},                  // "⅓" has a numeric type
      {"\xE2\x85\xAB.png", "\xE2\x85\xAB.png"},                          // "Ⅻ"
      {"\xD9\xA1\xD9\xA2-x.txt", "\xD9\xA1\xD9\xA2-x.txt"},              // Arabic-Indic digits
      {"\xE6\x97\xA5\xE6\x9C\xAC.jpg", "\xE6\x97\xA5\xE6\x9C\xAC.jpg"},  // letters of category Lo
      {"\xC2\xA0"
       "a\xC2\xA0"
       "b.txt\xC2\xA0",
       "ab.txt"},  // no-break spaces
      {"tab\tname.txt", "tabname.txt"},
      // Python's white space includes the separators of the control range and U+2028.
      {"\xE2\x80\xA8\x1F"
       "line\xE2\x80\xA8.txt\x1C",
       "line.txt"},
      {"c\xFF"
       "d.txt",
       "cd.txt"},  // a byte that is not UTF-8 is no character
      {"../../etc/passwd", "....etcpasswd"},
  };
  // Each part's content is "bytes of " plus its expected stored name, so a wrong order or a
  // swapped file shows up in the per-index comparison. The attachments must keep the order in
  // which the parts were sent.
  httplib::MultipartFormDataItems items = {
      xml_part(submission_xml(uuid_n(100), "<q1>x</q1>"), uuid_n(100))};
  for (const Case& c : cases) {
    items.push_back({c.sent, "bytes of " + c.stored, c.sent, ""});
  }
  // With no seeded submissions, the one stored here is submissions[0].
  Sandbox sandbox(base_seed(0));
  ASSERT_EQ(
      Api(sandbox.intake_url(), "tok-alice").post_multipart("/api/v1/submissions", items).status,
      201);

  const Json attachments = sandbox.state()["projects"][0]["submissions"][0]["attachments"];
  ASSERT_EQ(attachments.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].sent);
    EXPECT_EQ(attachments[i]["filename"], cases[i].stored);
    EXPECT_EQ(attachments[i]["data_base64"], base64("bytes of " + cases[i].stored));
  }
}

// "a b.jpg" sanitises to "a_b.jpg", the same name the second part sends. The first part keeps that
// name, and the second is kept under some other name with its own bytes, so neither file is lost
// or overwritten.
TEST(CollectionService, ANameTakenTwiceIsKeptTwice) {
  Sandbox sandbox(base_seed(0));
  const Answer answer = Api(sandbox.intake_url(), "tok-alice")
                            .post_multipart("/api/v1/submissions",
                                            {xml_part(submission_xml(uuid_n(1), ""), uuid_n(1)),
                                             {"a b.jpg", "one", "a b.jpg", ""},
                                             {"a_b.jpg", "two", "a_b.jpg", ""}});
  ASSERT_EQ(answer.status, 201);
  const Json attachments = sandbox.state()["projects"][0]["submissions"][0]["attachments"];
  ASSERT_EQ(attachments.size(), 2u);
  EXPECT_EQ(attachments[0]["filename"], "a_b.jpg");
  EXPECT_NE(attachments[1]["filename"], "a_b.jpg");
  EXPECT_EQ(attachments[1]["data_base64"], base64("two"));
}

TEST(CollectionService, SubmissionsThatCannotBePlacedAreRefused) {
  // Three projects result: index 0 is the seed's deployed form with one submission, 1 is alice's
  // undeployed draft, and 2 is bob's deployed form. The final checks show no refused case stored
  // anything in any of them.
  Json seed = base_seed(1);
  seed["projects"].push_back({{"uid", "aDraft"}, {"owner", "alice"}});
  seed["projects"].push_back({{"uid", "aBobs"}, {"owner", "bob"}, {"versions", {{{"uid", "v1"}}}}});
  Sandbox sandbox(seed);
  const Api intake(sandbox.intake_url(), "tok-alice");
  struct Case {
    std::string what;
    httplib::MultipartFormDataItems items;
    int status;
  };
  // Malformed input answers 400: a missing XML part, unparsable XML, a missing or empty
  // instanceID, or a root with no id attribute. A well-formed submission whose form the caller
  // cannot reach answers 404, and the unknown, undeployed and foreign-account forms all get the
  // same 404.
  const std::vector<Case> cases = {
      {"no XML part", {file_part("a.jpg", "x")}, 400},
      {"not XML", {xml_part("<aSrc1 id=\"aSrc1\"><meta>", "x")}, 400},
      {"no instanceID", {xml_part("<aSrc1 id=\"aSrc1\"><meta/></aSrc1>", "x")}, 400},
      {"empty instanceID", {xml_part(submission_xml("", ""), "x")}, 400},
      {"no form id",
       {xml_part("<aSrc1><meta><instanceID>uuid:1</instanceID></meta></aSrc1>", "x")},
       400},
      {"unknown form", {xml_part(submission_xml(uuid_n(9), "", "aNowhere"), "x")}, 404},
      {"undeployed form", {xml_part(submission_xml(uuid_n(9), "", "aDraft"), "x")}, 404},
      {"form of another account", {xml_part(submission_xml(uuid_n(9), "", "aBobs"), "x")}, 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(intake.post_multipart("/api/v1/submissions", c.items).status, c.status);
  }
  // A plain text/xml body instead of multipart is refused with 400.
  EXPECT_EQ(
      intake.send("POST", "/api/v1/submissions", submission_xml(uuid_n(9), ""), "text/xml").status,
      400);
  // Without a token, even a valid submission gets 401 before any placement is tried.
  EXPECT_EQ(
      Api(sandbox.intake_url(), "")
          .post_multipart("/api/v1/submissions", {xml_part(submission_xml(uuid_n(9), ""), "x")})
          .status,
      401);
  const Json state = sandbox.state();
  EXPECT_EQ(state["projects"][0]["submissions"].size(), 1u);
  EXPECT_TRUE(state["projects"][1]["submissions"].empty());
  EXPECT_TRUE(state["projects"][2]["submissions"].empty());
}

TEST(CollectionService, ARepostAddsTheFilesTheSubmissionLacksAndKeepsTheOthers) {
  Sandbox sandbox(base_seed(0));
  const Api intake(sandbox.intake_url(), "tok-alice");
  // The XML names two files, but the first post brings only a.jpg.
  const std::string xml = submission_xml(uuid_n(1), "<a>a.jpg</a><b>b c.jpg</b>");
  ASSERT_EQ(intake
                .post_multipart("/api/v1/submissions",
                                {xml_part(xml, uuid_n(1)), file_part("a.jpg", "first a")})
                .status,
            201);
  // The second post brings "a.jpg" again, with other bytes, and the file the first one lacked.
  const std::string other_xml = submission_xml(uuid_n(1), "<changed>yes</changed>");
  // This repost sends different XML, new bytes for a.jpg, and "b c.jpg", which sanitises to
  // b_c.jpg. Only the missing b_c.jpg is added: the stored XML and a.jpg's bytes stay as they were
  // first stored.
  const Answer again =
      intake.post_multipart("/api/v1/submissions", {xml_part(other_xml, uuid_n(1)),
                                                    file_part("a.jpg", "second a"),
                                                    {"b c.jpg", "the b", "b c.jpg", ""}});
  EXPECT_EQ(again.status, 202) << again.body;
  // This post sends b_c.jpg under its already sanitised name. The submission now holds that name,
  // so "third b" is ignored, which shows that files are matched on the sanitised name.
  EXPECT_EQ(intake
                .post_multipart("/api/v1/submissions",
                                {xml_part(xml, uuid_n(1)), file_part("b_c.jpg", "third b")})
                .status,
            202);

  const Json submissions = sandbox.state()["projects"][0]["submissions"];
  ASSERT_EQ(submissions.size(), 1u);
  EXPECT_EQ(submissions[0]["xml"], xml);
  const Json& attachments = submissions[0]["attachments"];
  ASSERT_EQ(attachments.size(), 2u) << attachments.dump();
  EXPECT_EQ(attachments[0]["filename"], "a.jpg");
  EXPECT_EQ(attachments[0]["data_base64"], base64("first a"));
  EXPECT_EQ(attachments[1]["filename"], "b_c.jpg");
  EXPECT_EQ(attachments[1]["data_base64"], base64("the b"));
  // The added file is listed and served like any other.
  const Json record =
      Api(sandbox.portal_url(), "tok-alice").get("/api/v2/assets/aSrc1/data/1/").json();
  ASSERT_EQ(record["_attachments"].size(), 2u);
  const std::string url = record["_attachments"][1]["download_url"];
  const Answer file = Api(sandbox.portal_url(), "tok-alice").get(url.substr(url.find("/api/")));
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, "the b");
}

// Each prefix used on an element or an attribute must be declared on that element or on an
// ancestor, and the xml prefix is always bound. A sibling's or descendant's declaration does not
// count. An empty prefix declaration and a name with two colons are refused.
TEST(CollectionService, APrefixNoEnclosingElementDeclaresIsRefused) {
  struct Case {
    std::string what;
    std::string root_attributes;
    std::string inner;
    int status;
  };
  const std::string jr = " xmlns:jr=\"http://openrosa.org/javarosa\"";
  const std::vector<Case> cases = {
      {"prefixes declared on the root", jr + " xmlns:orx=\"http://openrosa.org/xforms\"",
       "<g jr:template=\"\"><q>1</q></g><orx:note>n</orx:note>", 201},
      {"default namespace on the root", " xmlns=\"http://www.w3.org/2002/xforms\"", "<q>1</q>",
       201},
      {"prefix declared on the element itself", "", "<p:q xmlns:p=\"urn:p\">1</p:q>", 201},
      {"prefix redeclared lower down", " xmlns:p=\"urn:a\"",
       "<g xmlns:p=\"urn:b\"><p:q>1</p:q></g><p:r>2</p:r>", 201},
      {"xml prefix, always bound", "", "<q xml:lang=\"pt\">1</q>", 201},
      {"unbound element prefix", "", "<orx:note>n</orx:note>", 400},
      {"unbound attribute prefix", "", "<g jr:template=\"\"><q>1</q></g>", 400},
      {"prefix declared on a sibling only", "", "<a xmlns:p=\"urn:p\"><p:q>1</p:q></a><p:r>2</p:r>",
       400},
      {"prefix declared below its use", "", "<p:g><q xmlns:p=\"urn:p\">1</q></p:g>", 400},
      {"prefix declared empty", " xmlns:p=\"\"", "<q>1</q>", 400},
      {"malformed qualified name", "", "<a:b:c>1</a:b:c>", 400},
  };
  Sandbox sandbox(base_seed(0));
  const Api intake(sandbox.intake_url(), "tok-alice");
  int accepted = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    // Each case gets its own uuid, so an accepted case is a new submission rather than a repost.
    // This lets the final count equal the number of accepted cases.
    const std::string uuid = uuid_n(static_cast<int>(i) + 1);
    const std::string xml = "<aSrc1 id=\"aSrc1\"" + c.root_attributes + ">" + c.inner +
                            "<meta><instanceID>uuid:" + uuid + "</instanceID></meta></aSrc1>";
    const Answer answer = intake.post_multipart("/api/v1/submissions", {xml_part(xml, uuid)});
    EXPECT_EQ(answer.status, c.status) << answer.body;
    // A refusal's body must name the prefix problem, not just carry the status.
    if (c.status == 400) {
      EXPECT_NE(answer.body.find("prefix"), std::string::npos) << answer.body;
    } else {
      ++accepted;
    }
  }
  EXPECT_EQ(sandbox.state()["projects"][0]["submissions"].size(),
            static_cast<std::size_t>(accepted));
}

TEST(CollectionService, RequestLogRecordsEachPart) {
  Sandbox sandbox(base_seed(0));
  // Clears earlier log entries so that the log holds only the post below.
  sandbox.clear_requests();
  const std::string xml = submission_xml(uuid_n(5), "<q1>x</q1>");
  ASSERT_EQ(Api(sandbox.intake_url(), "tok-alice")
                .post_multipart(
                    "/api/v1/submissions",
                    {xml_part(xml, uuid_n(5)), {"photo.jpg", "12345", "photo.jpg", "image/jpeg"}})
                .status,
            201);
  const Json log = sandbox.requests();
  ASSERT_EQ(log.size(), 1u);
  const Json& entry = log[0];
  EXPECT_EQ(entry["service"], "intake");
  EXPECT_EQ(entry["method"], "POST");
  EXPECT_EQ(entry["path"], "/api/v1/submissions");
  EXPECT_EQ(entry["status"], 201);
  // Headers are logged as sent, and the token travels as "Token <value>".
  EXPECT_EQ(entry["headers"]["Authorization"], "Token tok-alice");
  ASSERT_EQ(entry["parts"].size(), 2u);
  EXPECT_EQ(entry["parts"][0]["name"], "xml_submission_file");
  EXPECT_EQ(entry["parts"][0]["filename"], uuid_n(5));
  EXPECT_EQ(entry["parts"][0]["body"], xml);
  // The XML part was sent with an empty content type and is logged without the key. The photo part
  // keeps its type and is logged with size 5, the length of "12345".
  EXPECT_FALSE(entry["parts"][0].contains("content_type"));
  EXPECT_EQ(entry["parts"][1]["filename"], "photo.jpg");
  EXPECT_EQ(entry["parts"][1]["content_type"], "image/jpeg");
  EXPECT_EQ(entry["parts"][1]["size"], 5);
}

}  // namespace
}  // namespace mirava::testing
