#pragma once
// Copies validation statuses from source submissions to the matching destination submissions.

#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace mirava {
class Run;
}

namespace mirava::validation_status {

using json = nlohmann::ordered_json;

// Per status uid, the number of submissions the server reports as updated. The three known
// statuses always come first, in this order; any other uid met gets a counter of its own after
// them, in the order first met.
using Stats = std::vector<std::pair<std::string, long long>>;

// Reads the source submissions that carry a status and the destination submissions, matches
// them by `_uuid`, sets every matched destination submission to its source's status in bulk
// requests of at most `chunk_size` ids, and prints the counters.
void sync_validation_statuses(const Run& run, long long chunk_size, long long limit);

// The read parameters for side `loc` ("src" or "dest").
json get_params(const std::string& loc, long long limit);

// Every record of every page of the JSON list beginning at `url`. Unexamined reads: the status
// is not looked at, and a body that is not a list page fails.
json get_results(const Run& run, const std::string& url, const json& params, const json& headers);

// The body of one bulk update.
json get_payload(std::span<const std::string> ids, const std::string& validation_status);

// Sends the updates of every status group (status uid -> joined records), in the groups' order,
// adds the numbers the server reports to `stats` and returns them.
Stats update_dest_validation_status(const json& validation_data, const Run& run, Stats stats,
                                    long long chunk_size);

void print_stats(const Stats& stats);
Stats get_clean_stats();

// The number of submissions a reply's `detail` reports: its first word, a whole number.
long long updated_count(const json& reply);

}  // namespace mirava::validation_status
