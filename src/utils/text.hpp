#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace mirava {

// The name under which the server stores an attachment file whose submission value is
// `name`: trimmed of Unicode white space, spaces turned into "_", then every character but
// "-", "." and word characters (letters and numeric characters, "_") removed.
std::string get_valid_filename(std::string_view name);

// `text` without leading and trailing Unicode white space (tabs and line breaks included).
std::string strip_whitespace(std::string_view text);

// JSON text with ", " and ": " separators and non-ASCII escaped, as the server expects JSON
// carried inside another value (queries, `fields`, form content, media metadata).
std::string json_text(const nlohmann::ordered_json& value);

// True when `name` can be used as exactly one folder or file name: not empty, not "." or
// "..", no "/" or "\" and no NUL.
bool is_plain_path_component(std::string_view name);

// "1,234,567": the digits of `n` grouped by thousands, as progress texts show counts.
std::string grouped(long long n);
// "less than a minute left", "about 3 min left", "about 1 h 5 min left": whole minutes, since a
// finer estimate would only jitter.
std::string time_left_text(double seconds);

}  // namespace mirava
