// Small pieces the route handlers of the three route sets share.
#pragma once

#include <optional>
#include <string>

#include "app.hpp"

namespace mirava::sandbox {

// The request body parsed as JSON; nullopt when it is not JSON.
std::optional<Json> json_body(const Call& call);
Reply not_json_reply();

// The caller's project by UID, nullptr when it does not exist or belongs to another account.
// Call with the store locked.
Project* owned_project(Store& store, const Call& call, const std::string& uid);
Reply not_found_reply();

// A whole number parameter: nullopt when absent, `bad` set when present but not a whole number.
std::optional<long long> whole_number_param(const Call& call, const char* name, bool& bad);

// Records in `patch` merged into `target` key by key, recursively; other values replace.
void deep_merge(Json& target, const Json& patch);

}  // namespace mirava::sandbox
