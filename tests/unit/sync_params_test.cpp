#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "run.hpp"

namespace mirava::run {
namespace {

TEST(SyncParams, OneThousandIdentifiersPerPageWithTheUuidAlone) {
  EXPECT_EQ(get_params().dump(), R"({"format":"json","limit":1000,"fields":"[\"_uuid\"]"})");
}

}  // namespace
}  // namespace mirava::run
