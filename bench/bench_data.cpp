/*
 * Builds the benchmarks' data as pure functions of an index: mix() scrambles the index into a
 * 64-bit hash, and different bit slices of that hash pick each varying answer, so every call with
 * the same index gives the same bytes. submission_xml and submission_uuid feed both seed builders
 * and rewritten_body. rewritten_body applies the destination identity from submission_edit_data
 * through the transfer's XML helpers. The list generators shuffle with fixed mt19937_64 seeds, so
 * they are repeatable too. Nothing is shared between calls: no function keeps state, and they can
 * be called in any order.
 */
#include "bench_data.hpp"

#include <algorithm>
#include <array>
#include <pugixml.hpp>
#include <random>

#include "transfer/xml.hpp"
#include "utils/text.hpp"

namespace mirava::bench {

namespace {

// A stateless 64-bit bit mixer: a constant is added, then xor-shift and multiply twice, so
// neighbouring inputs such as 5 and 6 give unrelated bits. Unsigned arithmetic wraps modulo 2^64,
// so the overflow is well defined.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Answers as field teams type them: names and places in many scripts.
constexpr std::array<const char*, 12> NAMES = {"Zoë Ñúñez",       "Ngozi Ọkàfọ̀",   "Lê Thị Hồng",
                                               "Mário Conceição", "Амина Петрова", "أحمد الفارسي",
                                               "Søren Ødegård",   "田中 花子",     "Kwame Mensah",
                                               "Chloé Lefèvre",   "Đặng Văn Lâm",  "Ayşe Yılmaz"};
constexpr std::array<const char*, 10> VILLAGES = {
    "São Tomé", "Kraków", "Bujumbura",   "Ségou",        "Đà Lạt",
    "Zürich",   "Köln",   "Ouagadougou", "Cañada Honda", "Ḩamāh"};
constexpr std::array<const char*, 6> COMMENTS = {"Eau trouble après la pluie — filtrée au tissu",
                                                 "Вода чистая, но далеко от дома",
                                                 "El pozo se seca en época de lluvias tardías",
                                                 "Nước giếng có mùi sắt vào mùa khô",
                                                 "Água boa; a bomba avariou em março",
                                                 "Su temiz ama kuyu paylaşılıyor (4 hane)"};
constexpr std::array<const char*, 4> SOURCES = {"borehole", "protected_well", "piped_public",
                                                "surface_water"};
constexpr std::array<const char*, 4> SCHOOLING = {"none", "primary", "secondary", "tertiary"};

// Takes h modulo the list's size. Callers shift one hash by different amounts (h >> 3 for the
// enumerator, h >> 11 for the head of household) so that the fields vary apart.
std::string pick(std::uint64_t h, const auto& list) {
  return list[h % list.size()];
}

// The text goes in unescaped, so it must hold no markup characters such as < or &.
void element(std::string& out, const char* tag, const std::string& text) {
  out += '<';
  out += tag;
  out += '>';
  out += text;
  out += "</";
  out += tag;
  out += '>';
}

}  // namespace

// The inputs 2·index+1 and 2·index+2 never coincide for two indices, so no two submissions share a
// word. The 32 hex digits are taken low nibble first from a, then from b.
std::string submission_uuid(std::size_t index) {
  static constexpr char HEX[] = "0123456789abcdef";
  const std::uint64_t a = mix(index * 2 + 1);
  const std::uint64_t b = mix(index * 2 + 2);
  std::string hex;
  for (int i = 0; i < 16; ++i)
    hex += HEX[(a >> (4 * i)) & 0xF];
  for (int i = 0; i < 16; ++i)
    hex += HEX[(b >> (4 * i)) & 0xF];
  // Digit 12 becomes the first of the third group, the version 4 mark. Digit 16 takes one of 8, 9,
  // a or b from the top two bits of b, the variant. The result is then split 8-4-4-4-12.
  hex[12] = '4';
  hex[16] = "89ab"[(b >> 62) & 3];
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

std::string stored_name(const std::string& attachment_value) {
  return get_valid_filename(attachment_value);
}

std::string submission_xml(std::size_t index, const std::string& attachment_value) {
  const std::uint64_t h = mix(index + 0x51ed);
  const std::string minute = std::to_string(10 + h % 50);
  std::string x;
  x.reserve(1800);
  x += "<";
  x += SRC_UID;
  x += " id=\"";
  x += SRC_UID;
  x += "\" version=\"";
  x += SRC_VERSION;
  x += "\" xmlns:jr=\"http://openrosa.org/javarosa\" xmlns:orx=\"http://openrosa.org/xforms\">";
  x += "<tallybox>";
  element(x, "uuid", SRC_FORM_UUID);
  x += "</tallybox>";
  element(x, "start", "2024-03-05T09:" + minute + ":44.117+01:00");
  element(x, "end", "2024-03-05T10:" + minute + ":02.541+01:00");
  element(x, "today", "2024-03-05");
  element(x, "deviceid", "collect:Xq3K8vB2mN7pL" + std::to_string(h % 1000));
  x += "<introduction>";
  element(x, "enumerator", pick(h >> 3, NAMES));
  element(x, "consent", "yes");
  element(x, "interview_language", (h & 1) != 0 ? "fr" : "en");
  x += "</introduction><household>";
  element(x, "village", pick(h >> 7, VILLAGES));
  element(x, "gps",
          "-0." + std::to_string(3000 + h % 997) + " 6." + std::to_string(7000 + h % 991) +
              " 412.0 4.8");
  element(x, "head_name", pick(h >> 11, NAMES));
  element(x, "household_size", std::to_string(2 + h % 9));
  element(x, "dwelling_type", (h & 2) != 0 ? "mud_brick" : "cement_block");
  x += "</household>";
  // The repeat always has three members. Each member hashes h + m, so members differ from one
  // another and from the household fields.
  const std::size_t members = 3;
  element(x, "members_count", std::to_string(members));
  for (std::size_t m = 0; m < members; ++m) {
    const std::uint64_t hm = mix(h + m);
    x += "<member>";
    element(x, "member_name", pick(hm >> 5, NAMES));
    element(x, "member_age", std::to_string(hm % 80));
    element(x, "member_sex", (hm & 4) != 0 ? "female" : "male");
    element(x, "member_school", pick(hm >> 9, SCHOOLING));
    x += "</member>";
  }
  x += "<water>";
  element(x, "main_source", pick(h >> 13, SOURCES));
  element(x, "distance_m", std::to_string(50 + h % 900));
  element(x, "treatment", "boil chlorine");
  element(x, "comment", pick(h >> 17, COMMENTS));
  x += "</water>";
  // Without an attachment value the answer is still made to look like a photo name. For example,
  // minute 23 and h % 97 = 5 give "house photo 23_5.jpg", but make_seed lists no file for it.
  element(x, "photo_house",
          attachment_value.empty() ? "house photo " + minute + "_" + std::to_string(h % 97) + ".jpg"
                                   : attachment_value);
  element(x, "__version__", SRC_VERSION);
  x += "<meta>";
  // The baseline counts <instanceID> elements on a page to know how many bodies that page
  // consumes. Each submission therefore carries exactly one.
  element(x, "instanceID", "uuid:" + submission_uuid(index));
  // This reuses h >> 7, the village's slice, so the instance name always names the submission's
  // own village.
  element(x, "instanceName", pick(h >> 7, VILLAGES) + " – " + std::to_string(index));
  x += "</meta></";
  x += SRC_UID;
  x += ">";
  return x;
}

// Only index 0 can carry the large file. Photos go to multiples of photo_every, with index 0 left
// out when it has the file. For example, 25 submissions with photo_every 10 and a file give the
// file on 0 and photos on 10 and 20.
json make_seed(const SeedOptions& options) {
  json submissions = json::array();
  for (std::size_t i = 0; i < options.submissions; ++i) {
    const bool with_file = i == 0 && options.attachment_bytes > 0;
    const bool with_photo = !with_file && options.photo_every > 0 && options.photo_bytes > 0 &&
                            i % options.photo_every == 0;
    const std::string photo = "house photo " + std::to_string(i) + ".jpg";
    // The XML answer and the attachment's filename come from the same value through stored_name.
    // This way the seeded file is the one the answer names.
    json submission = {{"xml", submission_xml(i, with_file    ? options.attachment_value
                                                 : with_photo ? photo
                                                              : std::string())}};
    if (with_file) {
      submission["attachments"] = json::array({{{"filename", stored_name(options.attachment_value)},
                                                {"mimetype", "video/mp4"},
                                                {"size", options.attachment_bytes}}});
    } else if (with_photo) {
      submission["attachments"] = json::array({{{"filename", stored_name(photo)},
                                                {"mimetype", "image/jpeg"},
                                                {"size", options.photo_bytes}}});
    }
    submissions.push_back(std::move(submission));
  }
  const json survey = {{"survey", json::array({{{"type", "text"}, {"name", "village"}}})}};
  // This copy must be taken here, before the construction below moves submissions into the source
  // project. The destination copies keep the source's root tag and identity.
  const json copies = options.dest_holds_copies ? submissions : json::array();
  return json{{"accounts", json::array({{{"username", SRC_ACCOUNT}, {"token", SRC_TOKEN}},
                                        {{"username", DEST_ACCOUNT}, {"token", DEST_TOKEN}}})},
              {"projects",
               json::array({{{"uid", SRC_UID},
                             {"owner", SRC_ACCOUNT},
                             {"name", "Household survey 2024"},
                             {"form_uuid", SRC_FORM_UUID},
                             {"versions",
                              json::array({{{"uid", SRC_VERSION},
                                            {"content", survey},
                                            {"date_deployed", "2024-02-20T08:00:00.000000Z"}}})},
                             {"submissions", std::move(submissions)}},
                            {{"uid", DEST_UID},
                             {"owner", DEST_ACCOUNT},
                             {"name", "Household survey 2024 (copy)"},
                             {"form_uuid", DEST_FORM_UUID},
                             {"versions", json::array({{{"uid", DEST_VERSION},
                                                        {"content", survey},
                                                        {"date_deployed", DEST_DEPLOYED}}})},
                             {"submissions", copies}}})}};
}

// Indices run on across projects (p · submissions_each + i), so identifiers never repeat within
// the account. With i % 10 == 0, ten submissions per project give exactly one photo, the first.
json make_account_seed(std::size_t projects, std::size_t submissions_each) {
  const json survey = {{"survey", json::array({{{"type", "text"}, {"name", "village"}}})}};
  json list = json::array();
  for (std::size_t p = 0; p < projects; ++p) {
    char uid[32];
    // For example, p = 6 gives "aMigrate0007". Past 9999 more digits are written, well within 32
    // bytes.
    std::snprintf(uid, sizeof uid, "aMigrate%04zu", p + 1);
    json submissions = json::array();
    for (std::size_t i = 0; i < submissions_each; ++i) {
      const std::size_t index = p * submissions_each + i;
      const std::string photo = "house photo " + std::to_string(index) + ".jpg";
      json submission = {{"xml", submission_xml(index, i % 10 == 0 ? photo : std::string())}};
      if (i % 10 == 0)
        submission["attachments"] = json::array(
            {{{"filename", stored_name(photo)}, {"mimetype", "image/jpeg"}, {"size", 10'000}}});
      submissions.push_back(std::move(submission));
    }
    list.push_back({{"uid", uid},
                    {"owner", SRC_ACCOUNT},
                    {"name", "Household survey " + std::to_string(p + 1)},
                    {"versions", json::array({{{"uid", std::string("v") + uid},
                                               {"content", survey},
                                               {"date_deployed", "2024-02-20T08:00:00.000000Z"}}})},
                    {"submissions", std::move(submissions)}});
  }
  return json{{"accounts", json::array({{{"username", SRC_ACCOUNT}, {"token", SRC_TOKEN}},
                                        {{"username", DEST_ACCOUNT}, {"token", DEST_TOKEN}}})},
              {"projects", std::move(list)}};
}

// Both sides use the same two addresses. Only the token and the asset uid tell source from
// destination.
json run_config(const std::string& portal_url, const std::string& intake_url) {
  auto side = [&](const char* token, const char* uid) {
    return json{{"intake_url", intake_url},
                {"portal_url", portal_url},
                {"token", token},
                {"asset_uid", uid}};
  };
  return json{{"src", side(SRC_TOKEN, SRC_UID)}, {"dest", side(DEST_TOKEN, DEST_UID)}};
}

// The version label is "1 (" plus the formatted deployment date plus ")". It has to equal what the
// transfer derives from the seeded destination, or rewritten_body would not match the stored copy
// the driver compares against.
json submission_edit_data() {
  return json{{"asset_uid", DEST_UID},
              {"version", "1 (" + xml::format_date_string(DEST_DEPLOYED) + ")"},
              {"__version__", DEST_VERSION},
              {"tallybox_uuid", DEST_FORM_UUID}};
}

// Renames the root to the destination uid and sets its id and version attributes. It then replaces
// the __version__ and tallybox/uuid values and serialises the root. The driver compares the result
// byte for byte with the first stored copy and gives it to the baseline, so it must apply exactly
// the transfer's steps.
std::string rewritten_body(const std::string& submission, const json& edit_data) {
  pugi::xml_document doc;
  xml::parse_page(doc, submission, "generated submission");
  pugi::xml_node root = doc.document_element();
  const std::string asset_uid = edit_data.at("asset_uid").get<std::string>();
  xml::update_root_element_tag_and_attrib(
      root, asset_uid,
      {{"id", asset_uid}, {"version", edit_data.at("version").get<std::string>()}});
  xml::update_element_value(root, "__version__", edit_data.at("__version__").get<std::string>());
  xml::update_element_value(root, "tallybox/uuid",
                            edit_data.at("tallybox_uuid").get<std::string>());
  return xml::serialize(root);
}

namespace {

// The list as the sync reads it from its pages: each text allocated in list order, so that the
// texts lie in memory in the order of the list, as they do in a list read page by page.
std::vector<std::string> as_read(const std::vector<std::string>& list) {
  return std::vector<std::string>(list.begin(), list.end());
}

}  // namespace

// Indices are offset by seed × 10,000,000, so lists drawn with different seeds use index ranges
// that do not overlap while count stays below that. For example, seed 2 and count 50 use indices
// 20,000,000 to 20,000,049.
std::vector<std::string> uuid_list(std::size_t count, std::uint64_t seed) {
  std::vector<std::string> list;
  list.reserve(count);
  for (std::size_t i = 0; i < count; ++i)
    list.push_back(submission_uuid(i + seed * 10'000'000));
  std::shuffle(list.begin(), list.end(), std::mt19937_64(seed));
  return as_read(list);
}

// With count 1000, source gets 10 repeats: src[0], src[7], …, src[63]. Destination takes the 750
// of the first 1000 whose index is not 3 mod 4, plus 50 of its own from seed 2, and is shuffled
// with seed 3. Below 100 there are no repeats, and count 0 never reaches the modulo.
SyncLists sync_lists(std::size_t count) {
  SyncLists lists;
  lists.src = uuid_list(count, 1);
  for (std::size_t i = 0; i < count / 100; ++i)
    lists.src.push_back(lists.src[i * 7 % count]);
  for (std::size_t i = 0; i < count; ++i) {
    if (i % 4 != 3)
      lists.dest.push_back(lists.src[i]);
  }
  const std::vector<std::string> own = uuid_list(count / 20, 2);
  lists.dest.insert(lists.dest.end(), own.begin(), own.end());
  std::shuffle(lists.dest.begin(), lists.dest.end(), std::mt19937_64(3));
  // Copying again lays the strings out in memory in their final order after the shuffle and
  // appends.
  lists.src = as_read(lists.src);
  lists.dest = as_read(lists.dest);
  return lists;
}

// Each source record's status is mix(i) % 3. The destination drops every index ending in 9, so
// 1000 gives 900 records. Its _id values count from 1 in shuffled order and say nothing about
// source position.
JoinLists join_lists(std::size_t count) {
  static constexpr std::array<const char*, 3> STATUSES = {
      "validation_status_approved", "validation_status_on_hold", "validation_status_not_approved"};
  const std::vector<std::string> uuids = uuid_list(count, 4);
  JoinLists lists{json::array(), json::array()};
  for (std::size_t i = 0; i < count; ++i) {
    lists.src.push_back(
        {{"_uuid", uuids[i]}, {"validation_status_uid", STATUSES[mix(i) % STATUSES.size()]}});
  }
  std::vector<std::size_t> order(count);
  for (std::size_t i = 0; i < count; ++i)
    order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937_64(5));
  std::int64_t id = 1;
  for (const std::size_t i : order) {
    if (i % 10 != 9)
      lists.dest.push_back({{"_id", id++}, {"_uuid", uuids[i]}});
  }
  return lists;
}

// The structure is fixed. Only the transcript text, the last digit of the selected choice's uuid
// (h % 10), the follow-up village and the integer (h % 12) vary with the index.
json supplemental_details(std::size_t index) {
  const std::uint64_t h = mix(index);
  return json{
      {"audio_note",
       {{"transcript",
         {{"value", pick(h, COMMENTS)},
          {"languageCode", "fr"},
          {"dateCreated", "2024-03-06T11:02:13Z"},
          {"dateModified", "2024-03-06T11:05:40Z"},
          {"revisions", json::array({{{"dateModified", "2024-03-06T11:02:13Z"},
                                      {"languageCode", "fr"},
                                      {"value", "Eau trouble"}}})}}},
        {"translation",
         {{"en",
           {{"value", "Cloudy water after the rain, filtered through cloth"},
            {"languageCode", "en"},
            {"dateCreated", "2024-03-06T11:10:00Z"},
            {"dateModified", "2024-03-06T11:10:00Z"}}},
          {"es",
           {{"value", "Agua turbia después de la lluvia"},
            {"languageCode", "es"},
            {"dateModified", "2024-03-06T11:12:00Z"}}}}},
        {"qual",
         json::array(
             {{{"type", "qual_select_one"},
               {"uuid", "b1c2d3e4-0000-4000-8000-000000000001"},
               {"val",
                {{"uuid", "c0ffee00-0000-4000-8000-00000000000" + std::to_string(h % 10)},
                 {"labels", {{"_default", "Yes"}, {"fr", "Oui"}}}}}},
              {{"type", "qual_select_multiple"},
               {"uuid", "b1c2d3e4-0000-4000-8000-000000000002"},
               {"val", json::array({{{"uuid", "c0ffee00-0000-4000-8000-0000000000a1"},
                                     {"labels", {{"_default", "Water"}}}},
                                    {{"uuid", "c0ffee00-0000-4000-8000-0000000000a2"},
                                     {"labels", {{"_default", "Health"}}}}})}},
              {{"type", "qual_text"},
               {"uuid", "b1c2d3e4-0000-4000-8000-000000000003"},
               {"val", "Follow up in " + pick(h >> 3, VILLAGES)}},
              {{"type", "qual_integer"},
               {"uuid", "b1c2d3e4-0000-4000-8000-000000000004"},
               {"val", static_cast<int>(h % 12)}},
              {{"type", "qual_note"}, {"uuid", "b1c2d3e4-0000-4000-8000-000000000005"}}})}}},
      {"submission", submission_uuid(index)}};
}

}  // namespace mirava::bench
