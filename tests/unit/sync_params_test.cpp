#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "run.hpp"

namespace mirava::run {
namespace {

// The file names come along, so that a copy lacking some of its files is found too.
TEST(SyncParams, OneThousandIdentifiersPerPageWithTheirFileNames) {
  EXPECT_EQ(get_params().dump(),
            R"({"format":"json","limit":1000,"fields":"[\"_uuid\", \"_attachments\"]"})");
}

}  // namespace
}  // namespace mirava::run
