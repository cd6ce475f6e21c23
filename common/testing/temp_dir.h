// Scratch space for one test: a private directory under /tmp removed with
// everything in it, an environment variable set for the test's length, and
// whole-file reads and writes. Header-only, so any test can use it without
// linking more.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace vt::testing {

class TempDir {
 public:
  // Created as /tmp/<prefix>-<random>, readable by its owner only. Short on
  // purpose: Unix socket paths inside it must stay under 108 bytes.
  explicit TempDir(std::string_view prefix = "vt-test") {
    namespace fs = std::filesystem;
    std::random_device seed;
    std::mt19937_64 rng(seed());
    for (int attempt = 0; attempt < 100; ++attempt) {
      fs::path candidate = fs::path("/tmp") / (std::string(prefix) + "-" + suffix(rng));
      std::error_code ec;
      if (fs::create_directory(candidate, ec)) {
        fs::permissions(candidate, fs::perms::owner_all, ec);
        if (ec) {
          fs::remove(candidate, ec);
          break;
        }
        path_ = candidate.string();
        return;
      }
      if (ec && ec != std::errc::file_exists) break;
    }
    throw std::runtime_error("cannot create a temporary directory for " + std::string(prefix));
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  static std::string suffix(std::mt19937_64& rng) {
    static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string out(8, 'x');
    for (char& c : out) c = kChars[rng() % (sizeof kChars - 1)];
    return out;
  }

  std::string path_;
};

// Puts one environment variable back as it was when it goes; with a value
// (nullopt: removed) it sets that first.
class ScopedEnv {
 public:
  explicit ScopedEnv(std::string name) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
  }
  ScopedEnv(std::string name, const std::optional<std::string>& value)
      : ScopedEnv(std::move(name)) {
    apply(value);
  }
  ~ScopedEnv() { apply(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void apply(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

  std::string name_;
  std::optional<std::string> old_;
};

// Writes `text` to `path`, creating the directories above it.
inline void write_file(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The whole file, or "" when it cannot be read.
inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace vt::testing
