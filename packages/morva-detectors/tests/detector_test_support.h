// Helpers shared by the detector tests: building signal lists and reading
// detections back as one line each, so a case's expectation reads like the
// finding it describes.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "morva/model/detection.h"
#include "morva/model/json.h"
#include "morva/model/rule_json.h"
#include "morva/model/rules.h"

namespace morva::test_support {

// One line per detection: "<message> [<Severity> <confidence to 4 places>]".
inline std::string line(const Detection& d) {
  char confidence[32];
  std::snprintf(confidence, sizeof confidence, "%.4f", d.confidence);
  return d.message + " [" + std::string(severity_name(d.severity)) + " " + confidence + "]";
}

inline std::vector<std::string> lines(const std::vector<Detection>& found) {
  std::vector<std::string> out;
  for (const Detection& d : found) out.push_back(line(d));
  return out;
}

// For detectors whose order among findings is left open.
inline std::vector<std::string> sorted_lines(const std::vector<Detection>& found) {
  std::vector<std::string> out = lines(found);
  std::sort(out.begin(), out.end());
  return out;
}

// n copies of one signal.
inline std::vector<Json> repeat(const Json& signal, std::size_t n) {
  return std::vector<Json>(n, signal);
}

inline std::vector<Json> concat(std::vector<Json> a, const std::vector<Json>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// One signal per value, each holding the value under `key`.
inline std::vector<Json> series(const char* key, const std::vector<double>& values) {
  std::vector<Json> out;
  for (double v : values) out.push_back(Json{{key, v}});
  return out;
}

using Lines = std::vector<std::string>;

// One row of a detector's table: the signals of one call and the lines of the
// detections it must give.
struct Case {
  const char* name;
  std::vector<Json> signals;
  Lines expected;
};

// Runs every case on the one detector, in order, so a stateful detector sees
// the earlier cases' calls too.
inline void expect_cases(Detector& detector, const std::vector<Case>& cases,
                         bool any_order = false) {
  for (const Case& c : cases) {
    auto found = detect_json(detector, "agent", c.signals);
    EXPECT_EQ(any_order ? sorted_lines(found) : lines(found), c.expected) << c.name;
  }
}

}  // namespace morva::test_support
