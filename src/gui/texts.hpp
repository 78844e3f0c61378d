#pragma once
// The fixed texts and addresses that the main window and the manual show.

#include <string>
#include <utility>
#include <vector>

namespace mirava::gui {

// The two base addresses of one installation: scheme and host only, no trailing slash,
// because the run appends "/api/v2" and "/api/v1" to them.
struct RegionAddresses {
  std::string portal;
  std::string intake;
};

// Region name -> addresses, in the order the drop-down lists them.
using RegionTable = std::vector<std::pair<std::string, RegionAddresses>>;

inline const RegionTable REGIONS = {
    {"Global", {"https://portal.mirava.example", "https://intake.mirava.example"}},
    {"EU", {"https://portal.eu.mirava.example", "https://intake.eu.mirava.example"}},
};

inline constexpr const char* APP_TITLE = "Mirava Project Duplicator";
inline constexpr const char* DEV_TAG = "Developed by Talven \u2014 v1.0.0";
inline constexpr const char* WHATSAPP_LINK = "https://wa.me/15555550123";

}  // namespace mirava::gui
