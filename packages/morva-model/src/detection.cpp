/*
 * Maps each `Severity` to its display name.
 */
#include "morva/model/detection.h"

namespace morva {

std::string_view severity_name(Severity value) {
  switch (value) {
    case Severity::Info: return "Info";
    case Severity::Warning: return "Warning";
    case Severity::Error: return "Error";
    case Severity::Critical: return "Critical";
  }
  // Reached only for a value outside the four enumerators, which then reads as "Info".
  return "Info";
}

}  // namespace morva
