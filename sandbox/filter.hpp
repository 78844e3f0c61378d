// The `query` and `fields` parameters of the submission lists: a small document-database style
// filter over submission records, and the field projection.
#pragma once

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace mirava::sandbox {

using Json = nlohmann::ordered_json;

struct BadQuery : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// True when `record` satisfies `filter`, an object of conditions:
//   {"field": value}                      equality (or membership when the field holds a list)
//   {"field": {"$in": [..]}}, "$nin", "$eq", "$ne", "$gt", "$gte", "$lt", "$lte", "$exists"
//   {"$and": [..]}, {"$or": [..]}, {"$nor": [..]}
// A field is a record key ("group/question") or a dotted path into objects
// ("_validation_status.uid"). "$exists" takes true/false, or the texts "true"/"false".
// Throws BadQuery for a filter of another shape.
bool matches(const Json& filter, const Json& record);

// Parses the text of a `query` parameter; throws BadQuery when it is not a JSON object.
Json parse_query(const std::string& text);
// Parses the text of a `fields` parameter; throws BadQuery unless it is a JSON array of texts.
std::vector<std::string> parse_fields(const std::string& text);

// The record reduced to `_id` (always kept, as the server does) and the named fields, in the
// record's own order.
Json project_fields(const Json& record, const std::vector<std::string>& fields);

}  // namespace mirava::sandbox
