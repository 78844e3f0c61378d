// Cleaning arbitrary analysis data: never a crash, never a change of the input, and a plain
// value survives in a record only under one of the kept keys.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "transfer/analysis.hpp"

namespace {

using json = nlohmann::ordered_json;

void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "broken: %s\n", what);
    std::abort();
  }
}

bool kept(const std::string& key) {
  return key == "uuid" || key == "type" || key == "val" || key == "value" || key == "languageCode";
}

void check_record(const json& record) {
  for (const auto& [key, value] : record.items()) {
    if (value.is_object()) {
      check_record(value);
    } else if (value.is_array()) {
      for (const json& element : value) {
        if (element.is_object())
          check_record(element);
      }
    } else {
      require(kept(key), "a plain value survived under a key that is not kept");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const json input = json::parse(data, data + size, nullptr, false);
  if (input.is_discarded())
    return 0;
  const json before = input;
  const json cleaned = mirava::analysis::clean_sup_details(input);
  require(input == before, "cleaning changed its input");
  require(cleaned.is_object(), "cleaning gave something other than a record");
  check_record(cleaned);
  (void)cleaned.dump();
  return 0;
}
