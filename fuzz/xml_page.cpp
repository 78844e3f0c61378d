// What a submission page from the server goes through before anything is posted: the parse,
// the rewrite of each submission to the destination's identity, the map from sanitised names
// to values, and the serialisation. The posted text must always be well-formed XML again, and
// keep the namespace declarations of the submission's root.

#include <unicode/utf8.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <pugixml.hpp>
#include <string>

#include "errors.hpp"
#include "transfer/xml.hpp"
#include "utils/text.hpp"

namespace {

void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "broken: %s\n", what);
    std::abort();
  }
}

// What a value reads as once posted: the serialiser sends well-formed UTF-8 alone, each
// ill-formed sequence of the source becoming U+FFFD.
std::string as_posted(const std::string& value) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(value.data());
  const auto length = static_cast<std::int32_t>(value.size());
  std::string out;
  for (std::int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0)
      c = 0xFFFD;
    char bytes[U8_MAX_LENGTH];
    std::int32_t n = 0;
    U8_APPEND_UNSAFE(bytes, n, c);
    out.append(bytes, static_cast<std::size_t>(n));
  }
  return out;
}

void rewrite_and_check(pugi::xml_node submission) {
  using namespace mirava::xml;
  // The namespace declarations of the source root, the first of each name.
  std::map<std::string, std::string> declarations;
  for (pugi::xml_attribute a = submission.first_attribute(); a; a = a.next_attribute()) {
    const std::string name = a.name();
    if (name == "xmlns" || name.rfind("xmlns:", 0) == 0)
      declarations.emplace(name, a.value());
  }
  const pugi::xml_node instance = submission.child("meta").child("instanceID");
  if (!instance || instance.text().empty())
    update_element_value(submission, "meta/instanceID",
                         "uuid:00000000-0000-4000-8000-000000000000");
  update_root_element_tag_and_attrib(submission, "aDst",
                                     {{"id", "aDst"}, {"version", "2 (2024-06-01 10:00:00)"}});
  update_element_value(submission, "__version__", "vD2");
  update_element_value(submission, "tallybox/uuid", "form-dest-uuid");

  for (const auto& [name, value] : get_xml_value_media_mapping(get_all_values_from_xml(submission)))
    require(name == mirava::get_valid_filename(value), "a name map key is not its value's name");

  const std::string posted = serialize(submission);
  pugi::xml_document reparsed;
  const pugi::xml_parse_result result =
      reparsed.load_buffer(posted.data(), posted.size(),
                           pugi::parse_default | pugi::parse_ws_pcdata, pugi::encoding_utf8);
  require(static_cast<bool>(result), "the serialised submission is not well-formed XML");
  require(std::string(reparsed.document_element().name()) == "aDst",
          "the serialised submission's root is not the destination's");
  require(reparsed.document_element().child("tallybox").child("uuid").text().as_string() ==
              std::string("form-dest-uuid"),
          "the serialised submission lost its form identifier");
  for (const auto& [name, value] : declarations) {
    require(reparsed.document_element().attribute(name.c_str()).value() == as_posted(value),
            "the serialised submission lost a namespace declaration of its root");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  pugi::xml_document page;
  try {
    mirava::xml::parse_page(page, body, "http://127.0.0.1/api/v2/assets/aSrc/data.xml");
  } catch (const mirava::Failure&) {
    return 0;
  }
  const pugi::xml_node root = page.document_element();
  for (pugi::xml_node results = root.child("results"); results;
       results = results.next_sibling("results")) {
    for (pugi::xml_node submission : results.children()) {
      if (submission.type() != pugi::node_element)
        continue;
      try {
        rewrite_and_check(submission);
      } catch (const mirava::Failure&) {
        // A submission nested too deeply is refused with a message: an outcome, not a finding.
      }
    }
  }
  return 0;
}
