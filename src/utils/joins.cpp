#include "utils/joins.hpp"

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "utils/flat_index.hpp"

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
  std::vector<std::pair<const json*, const json*>> firsts;  // key and record, by place
  FlatIndex first_by_key(right_list.size());
  for (const auto& right : right_list) {
    auto key = right.find(on);
    if (key == right.end())
      continue;
    const json& value = *key;
    const auto same = [&](std::size_t place) { return *firsts[place].first == value; };
    if (first_by_key.find_or_add(KeyHash{}(&value), firsts.size(), same) == FlatIndex::npos)
      firsts.emplace_back(&value, &right);
  }
  const auto find_first = [&](const json& value) -> const json* {
    const auto same = [&](std::size_t place) { return *firsts[place].first == value; };
    const std::size_t place = first_by_key.find(KeyHash{}(&value), same);
    return place == FlatIndex::npos ? nullptr : firsts[place].second;
  };

  json joined = json::array();
  joined.get_ref<json::array_t&>().reserve(left_list.size());
  for (const auto& left : left_list) {
    auto key = left.find(on);
    const json* match = key != left.end() ? find_first(*key) : nullptr;
    if (match == nullptr) {
      joined.push_back(left);
      continue;
    }
    // Built with room for the fields of both records, so that adding the right ones never moves
    // the left ones; a text field that both hold equal (the key, at least) is not copied twice.
    json record = json::object();
    auto& fields = record.get_ref<json::object_t&>();
    fields.reserve(left.size() + match->size());
    for (const auto& field : left.get_ref<const json::object_t&>())
      fields.emplace_back(field);
    for (const auto& [name, value] : match->get_ref<const json::object_t&>()) {
      auto shared = fields.find(name);
      if (shared == fields.end())
        fields.emplace_back(name, value);
      else if (!(value.is_string() && shared->second.is_string() && shared->second == value))
        shared->second = value;
    }
    joined.push_back(std::move(record));
  }
  return joined;
}

}  // namespace mirava
