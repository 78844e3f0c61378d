#pragma once
// Project duplication: create the destination project, copy its form media and deploy every
// version of the source, oldest first.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace mirava {
class Run;
}

namespace mirava::asset {

using json = nlohmann::ordered_json;

struct SrcAssetDetails {
  json asset_setup_content;  // name, settings, asset_type
  json deployed_versions;    // results of deployed_versions, newest first
  json files;                // [{url, metadata}]
};

SrcAssetDetails get_src_asset_details(const Run& run, const json& config_src);
std::string create_asset(const Run& run, const json& config_dest, const json& asset_setup_content);
void transfer_asset_media(const Run& run, const json& config_src, const json& config_dest,
                          const json& files);
// `first_deploys`: the first version is deployed with the POST that makes the project's
// deployment; false for a project deployed already, where every version is a PATCH.
void deploy_all_versions(const Run& run, const json& config_src, const json& config_dest,
                         const json& deployed_versions, bool first_deploys = true);
void transfer_asset(const Run& run);
// The asset step of a run: heading, creation, new UID line, endpoint set replaced, copies.
void run_asset_step(Run& run);
// Completes the asset step of an existing copy whose run stopped after its creation: the form
// media files it lacks (by name) and the source's deployed versions whose content it lacks,
// oldest first; what it holds already is not sent again.
void finish_asset_step(Run& run);

std::string base64_encode(std::string_view bytes);

}  // namespace mirava::asset
