// Version 4 UUIDs from the operating system's secure random source.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace morva {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  static Uuid new_v4();
  // Lower-case hyphenated 8-4-4-4-12 form.
  std::string to_string() const;
  // The plain 32-digit lower-case hexadecimal form.
  std::string to_simple() const;

  bool operator==(const Uuid&) const = default;
};

}  // namespace morva
