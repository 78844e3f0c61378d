// A non-ASCII attachment name: the download writes the file under the path the post later
// finds it by, both built through the one conversion from UTF-8 text.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "transfer/media.hpp"
#include "transfer/xml.hpp"
#include "utils/paths.hpp"
#include "utils/text.hpp"

namespace mirava {
namespace {

namespace fs = std::filesystem;

TEST(AttachmentNames, ANonAsciiNameIsTheSamePathForTheCacheWriterAndReader) {
  char pattern[] = "/tmp/mirava-names-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path project_dir = pattern;

  // The value in the submission, and the file name the server stores it under.
  const std::string value = "Façade été 東京.jpg";
  const std::string stored = get_valid_filename(value);
  ASSERT_EQ(stored, "Façade_été_東京.jpg");

  // The writer: the submission's folder and the attachment's file, as the download names them.
  const fs::path folder = media::cache_path(project_dir, "uuid-ü");
  const fs::path written =
      media::cache_path(folder, media::get_filename("alice/attachments/f1/" + stored));
  // The file name is the UTF-8 text itself, whatever the platform's narrow encoding.
  EXPECT_TRUE(written.filename() == fs::path(u8"Façade_été_東京.jpg"));
  EXPECT_EQ(path_utf8(written.filename()), stored);
  EXPECT_TRUE(utf8_path(path_utf8(written)) == written);
  fs::create_directories(folder);
  std::ofstream(written, std::ios::binary) << "bytes";

  // The reader: the post lists the folder and names each file by its value in the name map.
  const auto parts = xml::attachment_parts(folder, xml::get_xml_value_media_mapping({value}));
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].name, value);
  EXPECT_EQ(parts[0].filename, value);
  EXPECT_TRUE(parts[0].file == written) << path_utf8(parts[0].file);

  fs::remove_all(project_dir);
}

}  // namespace
}  // namespace mirava
