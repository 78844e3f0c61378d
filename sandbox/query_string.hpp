// Query strings the way the server's web framework reads and rebuilds them: "+" and %XX decoded,
// the last of repeated names wins on reading, and paging addresses are rebuilt with the names
// sorted and the values form-encoded.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirava::sandbox {

std::string percent_decode(std::string_view text, bool plus_is_space);
// Form encoding: letters, digits and "_.-~" as they are, space as "+", all else %XX.
std::string form_encode(std::string_view text);

class QueryString {
 public:
  QueryString() = default;
  static QueryString parse(std::string_view raw);

  // The last value given for `name`, as the server's framework reads it.
  std::optional<std::string> get(std::string_view name) const;
  // A copy with every value of `name` replaced by the one `value`, or removed when nullopt.
  QueryString with(std::string_view name, std::optional<std::string> value) const;
  // Names sorted (stably, so repeated names keep their order), values form-encoded.
  std::string encode_sorted() const;
  bool empty() const { return items_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

}  // namespace mirava::sandbox
