// A fresh directory under the system's temporary directory, removed with everything in it when
// the object goes away.
#pragma once

#include <filesystem>
#include <string>

namespace sidecar::testing {

class TempDir {
 public:
  // Creates "<tmp>/<stem>.XXXXXX"; throws std::runtime_error when it cannot.
  explicit TempDir(const std::string& stem = "sidecar_test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace sidecar::testing
