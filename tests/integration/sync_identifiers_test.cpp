// The identifier reads of sync mode, in process: paging by `next` as the server gives it, the
// missing list, and replies that are not list pages.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "errors.hpp"
#include "run.hpp"
#include "sync_fixtures.hpp"

namespace mirava::testing {
namespace {

using namespace sync_fixtures;

class Identifiers : public InProcessRun {
 protected:
  Identifiers()
      : InProcessRun(two_projects(
            json::array({submission("aSrc", uuid_for(1)), submission("aSrc", uuid_for(2)),
                         submission("aSrc", uuid_for(3))}),
            json::array({submission("aDst", uuid_for(2)), submission("aDst", uuid_for(7))}))) {}
};

TEST_F(Identifiers, MissingListHoldsEachSourceOnlyIdentifierOnce) {
  // The first source page lists 1 twice and points on to a page that the server then serves.
  const std::string next_query =
      "format=json&limit=1000&fields=%5B%22_uuid%22%2C%20%22_attachments%22%5D&start=3";
  sandbox_.add_fault(
      {{"method", "GET"},
       {"path", "/api/v2/assets/aSrc/data"},
       {"occurrences", {1}},
       {"status", 200},
       {"body", json({{"count", 4},
                      {"next", sandbox_.portal_url() + "/api/v2/assets/aSrc/data?" + next_query},
                      {"results", json::array({{{"_uuid", uuid_for(1)}},
                                               {{"_uuid", uuid_for(2)}},
                                               {{"_uuid", uuid_for(1)}}})}})
                    .dump()}});

  EXPECT_EQ(run::get_diff_uuids(*run_), (std::vector<std::string>{uuid_for(1)}));

  const auto src_reads = requests_to(sandbox_, "GET", "/api/v2/assets/aSrc/data");
  ASSERT_EQ(src_reads.size(), 2u);
  // The following page is requested exactly as the server gave it, nothing added.
  EXPECT_EQ(src_reads[1]["query"], next_query);
}

TEST_F(Identifiers, SourceOnlyIdentifiersInSourceOrder) {
  EXPECT_EQ(run::get_diff_uuids(*run_), (std::vector<std::string>{uuid_for(1), uuid_for(3)}));
  EXPECT_EQ(run::get_uuids(*run_, config_->dest, run::get_params()),
            (std::vector<std::string>{uuid_for(2), uuid_for(7)}));
}

TEST_F(Identifiers, AReplyThatIsNotAListPageFails) {
  sandbox_.add_fault({{"method", "GET"},
                      {"path", "/api/v2/assets/aDst/data"},
                      {"status", 401},
                      {"body", R"({"detail": "Invalid token."})"}});
  try {
    run::get_diff_uuids(*run_);
    FAIL() << "no failure";
  } catch (const Failure& failure) {
    EXPECT_NE(std::string(failure.what()).find("Invalid token."), std::string::npos)
        << failure.what();
  }
}

}  // namespace
}  // namespace mirava::testing
