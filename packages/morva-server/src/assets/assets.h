// Files the server carries compiled in: the agent hook scripts it installs and
// the dashboard it serves. Each text is the asset under packages/morva-server/
// assets/ with CR LF line endings (made at build time by cmake/MorvaAssets.cmake);
// nothing is read from disk at run time. The views live as long as the process.
#pragma once

#include <string_view>

namespace morva::server::assets {

std::string_view observe_hook_mjs();
std::string_view observe_hook_ps1();
std::string_view index_html();
std::string_view app_js();
std::string_view style_css();

}  // namespace morva::server::assets
