/*
 * Unit tests for the XML helpers: parsing a page, writing a node back out as ASCII, editing
 * elements along a path and at the root, collecting text values, mapping sanitised media names,
 * and making instance ids. Most tests parse a literal into a pugixml document through parse_into,
 * apply one helper, then compare the serialised result or the returned values with exact expected
 * strings.
 */
#include "transfer/xml.hpp"

#include <gtest/gtest.h>

#include "errors.hpp"

namespace mirava::xml {
namespace {

// The returned node is a handle into doc, so each caller keeps its document alive for as long as
// it uses the node.
pugi::xml_node parse_into(pugi::xml_document& doc, const std::string& text) {
  parse_page(doc, text, "test");
  return doc.document_element();
}

TEST(FormatDateString, CutsOnlyTheFraction) {
  // A fraction is dropped together with everything after it, the Z or offset included; without a
  // fraction only the T becomes a space and the zone suffix stays, as "08:03:51Z" keeps its Z.
  const std::pair<const char*, const char*> cases[] = {
      {"2024-05-14T08:03:51.217000Z", "2024-05-14 08:03:51"},
      {"2024-05-14T08:03:51Z", "2024-05-14 08:03:51Z"},
      {"2024-05-14T08:03:51.5+02:00", "2024-05-14 08:03:51"},
      {"2024-05-14T08:03:51+02:00", "2024-05-14 08:03:51+02:00"},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(format_date_string(in), out) << in;
  // A date with no time, a time with a misplaced separator and an empty string are each refused
  // with Failure.
  for (const char* bad : {"2024-05-14", "2024-05-14T08:03T51", ""}) {
    EXPECT_THROW(format_date_string(bad), Failure) << bad;
  }
}

TEST(Serialize, WritesAsciiWithReferencesAndShortEmptyElements) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"<a>São Tomé</a>", "<a>S&#227;o Tom&#233;</a>"},
      {"<a x=\"1 &quot; 2\" y=\"t&#9;n&#10;\">&amp; &lt; &gt;</a>",
       "<a x=\"1 &quot; 2\" y=\"t&#09;n&#10;\">&amp; &lt; &gt;</a>"},
      {"<a><b/><c></c><d> </d></a>", "<a><b /><c /><d> </d></a>"},
      {"<a>\n  <b>x</b>\n  <c>😀</c>\n</a>", "<a>\n  <b>x</b>\n  <c>&#128512;</c>\n</a>"},
      {"<a><!-- note --><b>x</b><?pi y?></a>", "<a><b>x</b></a>"},
      {"<a><![CDATA[1 < 2]]></a>", "<a>1 &lt; 2</a>"},
      // plain runs, references and an ill-formed byte, next to one another
      {"<a b=\"x\xFFy\">ab\xFF&amp;cd\xC3\xA9<e>\xC3</e></a>",
       "<a b=\"x&#65533;y\">ab&#65533;&amp;cd&#233;<e>&#65533;</e></a>"},
  };
  // Expected output shows non-ASCII written as decimal references (é as &#233;, the emoji as
  // &#128512;), a tab in an attribute as &#09;, comments and processing instructions dropped,
  // CDATA turned into escaped text, and each ill-formed byte as &#65533;.
  for (const auto& c : cases) {
    pugi::xml_document doc;
    EXPECT_EQ(serialize(parse_into(doc, c.in)), c.out) << c.in;
  }
}

TEST(UpdateElementValue, GetsOrCreatesAlongThePath) {
  struct Case {
    const char* in;
    const char* path;
    const char* out;
  } cases[] = {
      // created groups are appended as last children, with no white space around them
      {"<s>\n  <q>1</q>\n</s>", "tallybox/uuid",
       "<s>\n  <q>1</q>\n<tallybox><uuid>T</uuid></tallybox></s>"},
      // an existing element keeps its place, attributes, children and following text
      {"<s><__version__ a=\"1\">old<x /></__version__>tail<z /></s>", "__version__",
       "<s><__version__ a=\"1\">T<x /></__version__>tail<z /></s>"},
      // only the first direct child with the tag is used
      {"<s><m><i>1</i></m><m><i>2</i></m></s>", "m/i", "<s><m><i>T</i></m><m><i>2</i></m></s>"},
      {"<s />", "meta/instanceID", "<s><meta><instanceID>T</instanceID></meta></s>"},
  };
  // Each case gets a fresh document, so no edit carries over to the next case.
  for (const auto& c : cases) {
    pugi::xml_document doc;
    pugi::xml_node root = parse_into(doc, c.in);
    // Each step of the slash-separated path reuses the first direct child with that tag or appends
    // a new one, and the last element's text becomes T.
    update_element_value(root, c.path, "T");
    EXPECT_EQ(serialize(root), c.out) << c.in;
  }
}

TEST(UpdateRootElement, ReplacesTagAndAllAttributesButKeepsNamespaceDeclarations) {
  pugi::xml_document doc;
  pugi::xml_node root = parse_into(doc,
                                   "<old xmlns=\"d\" id=\"x\" version=\"1\" xmlns:jr=\"j\" "
                                   "extra=\"e\" jr:x=\"y\" xmlnsx=\"z\"><q jr:t=\"\" /></old>");
  // The new tag and given attributes replace all others; xmlns and xmlns: declarations survive
  // after them, while xmlnsx, lacking the colon, is dropped like any other attribute.
  update_root_element_tag_and_attrib(root, "aNew",
                                     {{"id", "aNew"}, {"version", "4 (2024-05-14 08:03:51)"}});
  EXPECT_EQ(serialize(root),
            "<aNew id=\"aNew\" version=\"4 (2024-05-14 08:03:51)\" xmlns=\"d\" xmlns:jr=\"j\">"
            "<q jr:t=\"\" /></aNew>");
}

TEST(GetAllValuesFromXml, CollectsDepthFirstChildrenBeforeOwnText) {
  pugi::xml_document doc;
  pugi::xml_node root = parse_into(
      doc,
      "<s> top <g attr=\"no\"> inner <a>x.jpg</a>after-a<b>  </b></g><c>my photo (1).jpg</c></s>");
  // In g, the value of a comes before g's own "inner", and s's "top" comes last; whitespace-only
  // text, attribute values and text after a child such as "after-a" are not collected.
  EXPECT_EQ(get_all_values_from_xml(root),
            (std::vector<std::string>{"x.jpg", "inner", "my photo (1).jpg", "top"}));
}

TEST(GetXmlValueMediaMapping, MapsSanitisedNameToValueLaterWins) {
  // "a b" and "a_b" both sanitise to "a_b", so the later one wins and four inputs give three
  // entries; é is kept.
  const NameMap map = get_xml_value_media_mapping({"my photo (1).jpg", "a b", "a_b", "été.png"});
  EXPECT_EQ(map.at("my_photo_1.jpg"), "my photo (1).jpg");
  EXPECT_EQ(map.at("a_b"), "a_b");
  EXPECT_EQ(map.at("été.png"), "été.png");
  EXPECT_EQ(map.size(), 3u);
}

TEST(GenerateNewInstanceId, IsAVersion4UuidInCanonicalForm) {
  const auto [id, instance] = generate_new_instance_id();
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(instance, "uuid:" + id);
  // Position 14 holds the version digit and 19 the variant digit, which must be 8, 9, a or b.
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  for (std::size_t i : {8u, 13u, 18u, 23u})
    EXPECT_EQ(id[i], '-');
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos);
  EXPECT_NE(generate_new_instance_id().first, id);
}

TEST(ParsePage, RejectsMalformedXmlAndNeverExpandsEntities) {
  pugi::xml_document bad;
  EXPECT_THROW(parse_page(bad, "<root><results></root>", "u"), Failure);
  pugi::xml_document empty;
  EXPECT_THROW(parse_page(empty, "", "u"), Failure);

  pugi::xml_document doc;
  // Each use of b2 stands for two copies of big; either refusing the page or leaving no expanded
  // text passes.
  const std::string page =
      "<!DOCTYPE r [<!ENTITY big \"AAAAAAAAAA\"><!ENTITY b2 \"&big;&big;\">]><r><v>&b2;</v></r>";
  try {
    parse_page(doc, page, "u");
    EXPECT_EQ(std::string(doc.document_element().child("v").text().get()).find("AAAA"),
              std::string::npos);
  } catch (const Failure&) {
    SUCCEED();  // refusing the page is as good as not expanding it
  }
}

}  // namespace
}  // namespace mirava::xml
