// The temporary name a download is written under until it is whole.

#include <gtest/gtest.h>

#include <string>

#include "net/file_body.hpp"
#include "utils/paths.hpp"

namespace mirava::http {
namespace {

TEST(DownloadTemporaryName, IsShortOfOneLengthHiddenAndBesideTheFinalName) {
  const std::filesystem::path folder = "attachments/aSrc/11111111-1111-4111-8111-111111111111";
  // "é" is two bytes: the longest name is 255 bytes, not 255 characters.
  for (const std::string& name :
       {std::string("a"), std::string("photo.jpg"), std::string(251, 'a') + ".jpg",
        std::string(125, 'x') + "\xC3\xA9" + std::string(124, 'y') + ".png",
        std::string(".hidden")}) {
    SCOPED_TRACE(name.size());
    const Download first(folder / utf8_path(name));
    const Download second(folder / utf8_path(name));
    const std::string temp = path_utf8(first.temp_path().filename());
    EXPECT_EQ(first.temp_path().parent_path(), folder);
    EXPECT_EQ(temp.size(), Download::TEMP_NAME_LENGTH);
    EXPECT_EQ(temp.front(), '.');
    EXPECT_TRUE(temp.ends_with(".part")) << temp;
    EXPECT_NE(first.temp_path(), second.temp_path());
  }
}

}  // namespace
}  // namespace mirava::http
