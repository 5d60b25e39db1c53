#pragma once

#include <string_view>

namespace pelk_desktop {

inline constexpr std::string_view PRODUCT_NAME = "PELK Desktop";
// The running version: user agent, update comparison, rail and About page. The build's
// project version is the only place it is written.
inline constexpr std::string_view VERSION = PELK_VERSION;
inline constexpr std::string_view APP_ID = "ai.pelk.desktop";
inline constexpr std::string_view SITE_NAME = "pelk.ai";
inline constexpr std::string_view DEFAULT_BASE_URL = "https://pelk.ai";

}  // namespace pelk_desktop
