#pragma once
// Generated data for the benchmarks: realistic submissions of a household survey (groups,
// a repeat, non-ASCII answers, about 1.5 KB each), sandbox seeds built from them, the bodies
// the transfer posts for them, and identifier and record lists for the sync kernels.
//
// Everything is deterministic: the same index always gives the same submission, so that two
// processes (the driver and a baseline) agree on what is sent without talking to each other.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace mirava::bench {

using json = nlohmann::ordered_json;

// The two projects every seed holds: the source with the submissions, owned by one account, and
// an empty destination with one deployed version, owned by another.
inline constexpr const char* SRC_ACCOUNT = "field_team";
inline constexpr const char* SRC_TOKEN = "3f1b9c0d8e7a6b5c4d3e2f1a0b9c8d7e6f5a4b3c";
inline constexpr const char* SRC_UID = "aQx7Vb2KmN9pLr3TzW5yHc";
inline constexpr const char* SRC_VERSION = "vK4tPq8Zx2Lm7Nb5Rc9Wd3";
inline constexpr const char* SRC_FORM_UUID = "9d2c41f7a0b34e6e8c5d7f1a2b3c4d5e";
inline constexpr const char* DEST_ACCOUNT = "data_office";
inline constexpr const char* DEST_TOKEN = "8a7b6c5d4e3f2a1b0c9d8e7f6a5b4c3d2e1f0a9b";
inline constexpr const char* DEST_UID = "aHj3Rt6YpV8mQz2Xc5Nb7L";
inline constexpr const char* DEST_VERSION = "vW2sD6fG9hJ4kL7zX3cV8b";
inline constexpr const char* DEST_FORM_UUID = "0f4e8d2c6b1a4f3e9d8c7b6a5f4e3d2c";
inline constexpr const char* DEST_DEPLOYED = "2024-06-01T10:00:00.512000Z";

// The identifier of submission `index`: a version 4 UUID in canonical form.
std::string submission_uuid(std::size_t index);

// The XML of source submission `index`, as the server stores and pages it. When
// `attachment_value` is not empty it is the answer of the photo question, which names the file.
std::string submission_xml(std::size_t index, const std::string& attachment_value = {});

// The stored file name of an answer that names a file, as the server derives it.
std::string stored_name(const std::string& attachment_value);

struct SeedOptions {
  std::size_t submissions = 0;
  // When above zero, submission 0 names a generated file of this many bytes.
  std::uint64_t attachment_bytes = 0;
  std::string attachment_value = "household video 1.mp4";
  // When both are above zero, every submission whose index is a multiple of `photo_every` (0
  // included, unless it has the file above) carries a generated photo of `photo_bytes` bytes.
  std::size_t photo_every = 0;
  std::uint64_t photo_bytes = 0;
  // The destination already holds a complete copy of every submission and file (for a check).
  bool dest_holds_copies = false;
};

// A sandbox seed: both accounts, the source with its submissions, the empty destination.
json make_seed(const SeedOptions& options);

// A source account of `projects` small deployed projects ("aMigrate0001", …, named "Household
// survey 1", …) of `submissions_each` submissions, one in ten with a 10 KB photo, and an empty
// destination account: the work of a migration.
json make_account_seed(std::size_t projects, std::size_t submissions_each);

// A run configuration for the two projects of a sandbox answering at these addresses.
json run_config(const std::string& portal_url, const std::string& intake_url);

// The destination identity the transfer writes into each submission of the bench projects,
// as it reads it from the seeded destination.
json submission_edit_data();

// The body the transfer posts for `xml`, given the destination identity: the rewritten and
// serialised submission.
std::string rewritten_body(const std::string& xml, const json& edit_data);

// `count` distinct identifiers in a shuffled order drawn from `seed`.
std::vector<std::string> uuid_list(std::size_t count, std::uint64_t seed);

// A source's identifier list and the destination's for a sync: the destination holds three in
// four of the source's submissions in another order, plus some of its own; the source repeats a
// few identifiers.
struct SyncLists {
  std::vector<std::string> src;
  std::vector<std::string> dest;
};
SyncLists sync_lists(std::size_t count);

// The two lists the validation status sync joins: reduced source records {_uuid,
// validation_status_uid} and destination records {_id, _uuid}, the destination in another order
// and missing one in ten.
struct JoinLists {
  json src;
  json dest;
};
JoinLists join_lists(std::size_t count);

// A realistic record of analysis data (transcripts, translations, analysis questions).
json supplemental_details(std::size_t index);

}  // namespace mirava::bench
