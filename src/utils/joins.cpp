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

// A key looked up in the index, with its hash; no key when the record lacks one.
struct Probe {
  const json* key = nullptr;
  std::size_t hash = 0;
};

std::vector<Probe> probes_of(const json& list, const std::string& on) {
  std::vector<Probe> probes;
  probes.reserve(list.size());
  for (const auto& record : list) {
    auto key = record.find(on);
    probes.push_back(key == record.end() ? Probe{} : Probe{&*key, KeyHash{}(&*key)});
  }
  return probes;
}

// How far ahead of the record in hand the loops start loading what a later lookup reads.
constexpr std::size_t AHEAD = 16;

}  // namespace

json left_join(const json& left_list, const json& right_list, const std::string& on) {
  require_list_of_records(left_list, "left");
  require_list_of_records(right_list, "right");

  // With hundreds of thousands of records the lookups wait on memory, not on the processor:
  // each loop loads the slot a later lookup reads and then, step by step, the entry, the key and
  // the key's text it will compare, so that the time per record stays the same as the lists
  // outgrow the cache.

  // The first right record per key: the same record a search from the start would find.
  const std::vector<Probe> rights = probes_of(right_list, on);
  std::vector<std::pair<const json*, const json*>> firsts;  // key and record, by place
  FlatIndex first_by_key(right_list.size());
  for (std::size_t i = 0; i < rights.size(); ++i) {
    if (i + AHEAD < rights.size() && rights[i + AHEAD].key != nullptr)
      first_by_key.prefetch(rights[i + AHEAD].hash);
    const json* key = rights[i].key;
    if (key == nullptr)
      continue;
    const auto same = [&](std::size_t place) { return *firsts[place].first == *key; };
    if (first_by_key.find_or_add(rights[i].hash, firsts.size(), same) == FlatIndex::npos)
      firsts.emplace_back(key, &right_list[i]);
  }

  const std::vector<Probe> lefts = probes_of(left_list, on);
  // Loads, for the lookup `ahead` records on, what the step `stage` of it reads.
  const auto load_ahead = [&](std::size_t i, std::size_t ahead, int stage) {
    if (i + ahead >= lefts.size() || lefts[i + ahead].key == nullptr)
      return;
    const std::size_t hash = lefts[i + ahead].hash;
    if (stage == 0) {
      first_by_key.prefetch(hash);
      return;
    }
    const std::size_t place = first_by_key.candidate(hash);
    if (place == FlatIndex::npos)
      return;
    const json* key = firsts[place].first;
    if (stage == 1)
      prefetch(&firsts[place]);
    else if (stage == 2)
      prefetch(key);
    else if (key->is_string())
      prefetch(&key->get_ref<const std::string&>());  // its text lies beside it
  };

  json joined = json::array();
  joined.get_ref<json::array_t&>().reserve(left_list.size());
  for (std::size_t i = 0; i < lefts.size(); ++i) {
    load_ahead(i, AHEAD, 0);
    load_ahead(i, AHEAD * 3 / 4, 1);
    load_ahead(i, AHEAD / 2, 2);
    load_ahead(i, AHEAD / 4, 3);
    const json& left = left_list[i];
    const json* match = nullptr;
    if (const json* key = lefts[i].key) {
      const auto same = [&](std::size_t place) { return *firsts[place].first == *key; };
      const std::size_t place = first_by_key.find(lefts[i].hash, same);
      match = place == FlatIndex::npos ? nullptr : firsts[place].second;
    }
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
