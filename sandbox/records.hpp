// The JSON records of the project service, built from the store. `base` is the scheme and host the
// client reached the server by ("http://127.0.0.1:PORT"); every address in a record is absolute.
#pragma once

#include <cstddef>
#include <string>

#include "store.hpp"

namespace mirava::sandbox {

std::string asset_path(const Project& project);  // "/api/v2/assets/{uid}"
std::string version_url(const std::string& base, const Project& project, const Version& version);
std::string file_content_url(const std::string& base, const Project& project,
                             const MediaFile& file);
std::string attachment_url(const std::string& base, const Project& project,
                           const Submission& submission, const Attachment& attachment);

// The embedded deployed-versions list and its own pages: {count, next, previous, results}.
constexpr std::size_t kDeployedVersionsPageSize = 30;
Json deployed_versions_page(const std::string& base, const Project& project, std::size_t limit,
                            std::size_t offset);

Json asset_record(const std::string& base, const Project& project);
Json version_record(const std::string& base, const Project& project, const Version& version);
Json file_record(const std::string& base, const Project& project, const MediaFile& file);
Json submission_record(const std::string& base, const Project& project,
                       const Submission& submission);
// An entry of the collection service's form list.
Json form_record(const std::string& intake_base, const Project& project);

}  // namespace mirava::sandbox
