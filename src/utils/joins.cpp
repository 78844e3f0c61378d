#include "utils/joins.hpp"

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <unordered_map>

namespace mirava {

using json = nlohmann::ordered_json;

namespace {

// Keys are compared with json's own equality, under which 17 and 17.0 are the same value, so
// every number is hashed by its value as a double to keep equal keys in one bucket.
struct KeyHash {
  std::size_t operator()(const json* key) const {
    if (key->is_number())
      return std::hash<double>{}(key->get<double>());
    return std::hash<json>{}(*key);
  }
};

struct KeyEqual {
  bool operator()(const json* a, const json* b) const { return *a == *b; }
};

void require_list_of_records(const json& list, const char* which) {
  if (!list.is_array()) {
    throw std::invalid_argument(std::string("left_join: the ") + which + " list is not a list");
  }
  for (const auto& record : list) {
    if (!record.is_object()) {
      throw std::invalid_argument(std::string("left_join: the ") + which +
                                  " list holds something that is not a record");
    }
  }
}

}  // namespace

json left_join(const json& left_list, const json& right_list, const std::string& on) {
  require_list_of_records(left_list, "left");
  require_list_of_records(right_list, "right");

  // The first right record per key: the same record a search from the start would find.
  std::unordered_map<const json*, const json*, KeyHash, KeyEqual> first_by_key;
  first_by_key.reserve(right_list.size());
  for (const auto& right : right_list) {
    auto key = right.find(on);
    if (key != right.end())
      first_by_key.emplace(&*key, &right);
  }

  json joined = json::array();
  for (const auto& left : left_list) {
    json record = left;
    auto key = left.find(on);
    if (key != left.end()) {
      auto match = first_by_key.find(&*key);
      if (match != first_by_key.end()) {
        for (const auto& [name, value] : match->second->items())
          record[name] = value;
      }
    }
    joined.push_back(std::move(record));
  }
  return joined;
}

}  // namespace mirava
