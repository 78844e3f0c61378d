#pragma once
// left_join: for each left record, in order, the left record overlaid by the first right
// record with the same value under `on`.

#include <nlohmann/json.hpp>
#include <string>

namespace mirava {

// Both lists are arrays of records (objects); neither is changed. Each result record holds the
// left record's fields in their order, a field that both have taking the right value in place,
// then the matching right record's other fields in their order. A left record that no right
// record matches (or that lacks `on`) is copied as it is. Right records after the first match
// of a key play no part. Linear in the sizes of both lists.
nlohmann::ordered_json left_join(const nlohmann::ordered_json& left_list,
                                 const nlohmann::ordered_json& right_list, const std::string& on);

}  // namespace mirava
