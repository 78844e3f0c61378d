#pragma once
// Copies the analysis form and every submission's cleaned analysis data.

#include <nlohmann/json.hpp>

namespace mirava {
class Run;
}

namespace mirava::analysis {

using json = nlohmann::ordered_json;

// Copies the source project's analysis form to the destination, then posts the cleaned
// analysis data of every source submission that has any, one post per submission. `limit` is
// the page size of the submission reads.
void sync_analysis_data(Run& run, long long limit);

// A cleaned copy of a record of analysis data; the input is not changed. Plain values survive
// only under `uuid`, `type`, `val`, `value` and `languageCode`; records and lists that clean to
// nothing go; select answers keep only the uuids of their choices.
json clean_sup_details(const json& input_dict);

}  // namespace mirava::analysis
