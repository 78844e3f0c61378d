#pragma once
// Project duplication: create the destination project, copy its form media and deploy every
// version of the source, oldest first.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace mirava {
class Config;
}

namespace mirava::asset {

using json = nlohmann::ordered_json;

struct SrcAssetDetails {
  json asset_setup_content;  // name, settings, asset_type
  json deployed_versions;    // results of deployed_versions, newest first
  json files;                // [{url, metadata}]
};

SrcAssetDetails get_src_asset_details(const json& config_src);
std::string create_asset(const json& config_dest, const json& asset_setup_content);
void transfer_asset_media(const json& config_src, const json& config_dest, const json& files);
void deploy_all_versions(const json& config_src, const json& config_dest,
                         const json& deployed_versions);
void transfer_asset(Config& config);
// The asset step of a run: heading, creation, new UID line, endpoint set replaced, copies.
void run_asset_step(Config& config);

std::string base64_encode(std::string_view bytes);

}  // namespace mirava::asset
