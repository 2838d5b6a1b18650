/*
 * Turns each kind of SDK error into its one-line English message: std::visit hands the active
 * alternative of SdkError's value to the matching call operator of MessageText, which fills a
 * fixed template with that alternative's fields.
 */
#include "morva/sdk/agent.h"

#include <fmt/format.h>

namespace morva {

namespace {

// std::visit needs an overload for every alternative of the variant, so a new error kind does not
// compile until it gets its own operator here.
struct MessageText {
  std::string operator()(const sdk_errors::LlmApi& e) const {
    // The detail is passed as an argument, not as the format string, so braces inside it are
    // printed as they stand.
    return fmt::format("LLM API error: {}", e.detail);
  }
  std::string operator()(const sdk_errors::ToolExecution& e) const {
    return fmt::format("Tool execution error: {}", e.detail);
  }
  std::string operator()(const sdk_errors::ContextWindowExceeded& e) const {
    // Used comes before limit: 200001 used of 200000 prints "Context window exceeded: 200001 >
    // 200000".
    return fmt::format("Context window exceeded: {} > {}", e.used, e.limit);
  }
  std::string operator()(const sdk_errors::RateLimited& e) const {
    return fmt::format("Rate limited, retry after {}s", e.retry_after_secs);
  }
  std::string operator()(const sdk_errors::SessionNotFound& e) const {
    return fmt::format("Session not found: {}", e.session_id);
  }
  std::string operator()(const sdk_errors::Configuration& e) const {
    return fmt::format("Configuration error: {}", e.detail);
  }
  std::string operator()(const sdk_errors::Internal& e) const {
    return fmt::format("Internal error: {}", e.detail);
  }
  std::string operator()(const sdk_errors::Plugin& e) const {
    return fmt::format("Plugin error: {}", e.detail);
  }
  std::string operator()(const sdk_errors::Checkpoint& e) const {
    return fmt::format("Checkpoint error: {}", e.detail);
  }
  std::string operator()(const sdk_errors::Audit& e) const {
    return fmt::format("Audit error: {}", e.detail);
  }
  std::string operator()(const sdk_errors::InterventionFailed& e) const {
    return fmt::format("Intervention failed: {}", e.detail);
  }
  std::string operator()(const sdk_errors::CircuitBroken& e) const {
    return fmt::format("Circuit broken: {}", e.detail);
  }
};

}  // namespace

std::string SdkError::message() const { return std::visit(MessageText{}, value); }

}  // namespace morva
