// Build step: writes the keys of every rule the dashboard's Settings page
// lists, as one compact JSON object {"detectors": [...], "observers": [...],
// "strategies": [...]}, each kind in the order the harness routes list it by
// default. cmake/MorvaAssets.cmake writes the object into app.js, so the page
// names exactly the rules of the harness's rule table.
//
//   dashboard_rule_keys <output file>
#include <fstream>
#include <iostream>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "morva/harness/rule_table.h"
#include "ingest/harness_config.h"

namespace {

nlohmann::json key_list(std::span<const std::string_view> keys) {
  nlohmann::json list = nlohmann::json::array();
  for (std::string_view key : keys) list.push_back(key);
  return list;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: dashboard_rule_keys <output file>\n";
    return 2;
  }
  const nlohmann::json keys = {{"observers", key_list(morva::kWatcherKeys)},
                               {"detectors", key_list(morva::kDetectorKeys)},
                               {"strategies", key_list(morva::server::kDefaultStrategyOrder)}};
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << keys.dump();
  return out.flush() ? 0 : 1;
}
