/*
 * Finds the logger registered under a name. Failing that, it builds an unregistered one from the
 * current default logger's sinks and level, so each call picks up whatever default is installed
 * then.
 */
#include "morva/harness/logger.h"

#include <string>

#include <spdlog/spdlog.h>

namespace morva {

std::shared_ptr<spdlog::logger> logger_for(std::string_view target) {
  std::string name(target);
  if (auto registered = spdlog::get(name)) return registered;
  const auto fallback = spdlog::default_logger();
  if (!fallback) return nullptr;
  auto logger = std::make_shared<spdlog::logger>(std::move(name), fallback->sinks().begin(),
                                                 fallback->sinks().end());
  logger->set_level(fallback->level());
  return logger;
}

}  // namespace morva
