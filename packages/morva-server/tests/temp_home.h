// A fresh temporary home folder for one test: HOME points at it and
// USERPROFILE is removed while the object lives, so nothing a test saves can
// reach a real home folder. Both are restored afterwards.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

namespace morva::server::testing {

class TempHome {
 public:
  TempHome() {
    saved_home_ = get("HOME");
    saved_profile_ = get("USERPROFILE");
    std::string pattern = (std::filesystem::temp_directory_path() / "morva-home-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
    ::setenv("HOME", path_.c_str(), 1);
    ::unsetenv("USERPROFILE");
  }
  ~TempHome() {
    restore("HOME", saved_home_);
    restore("USERPROFILE", saved_profile_);
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path sessions() const { return path_ / ".morva" / "sessions"; }

 private:
  static std::optional<std::string> get(const char* name) {
    const char* v = ::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  static void restore(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }

  std::filesystem::path path_;
  std::optional<std::string> saved_home_;
  std::optional<std::string> saved_profile_;
};

}  // namespace morva::server::testing
