// A throwaway working directory for configuration tests: the loader resolves its candidate
// paths against the working directory and reads CINDRAL_CONFIG, so both are put aside here and
// restored afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "support/log_capture.hpp"

namespace quorvel::config::testing {

// The three keys a file that is read must hold.
inline constexpr std::string_view kRequiredKeys =
    "allowed_origin = \"https://app.example\"\n"
    "http_addr = \"127.0.0.1:8080\"\n"
    "grpc_addr = \"127.0.0.1:50051\"\n";

// A test-name suffix for a table row: its index and the readable part of its text.
inline std::string case_name(std::size_t index, std::string_view text) {
  std::string name = std::to_string(index);
  if (!text.empty()) name += '_';
  for (char c : text.substr(0, 40)) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    name += plain ? c : '_';
  }
  return name;
}

class ConfigDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    original_dir_ = std::filesystem::current_path();
    std::string pattern =
        (std::filesystem::temp_directory_path() / "quorvel-config-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    std::filesystem::current_path(dir_);
    if (const char* value = std::getenv("CINDRAL_CONFIG")) saved_env_ = value;
    ::unsetenv("CINDRAL_CONFIG");
  }

  void TearDown() override {
    std::filesystem::current_path(original_dir_);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    if (saved_env_) {
      ::setenv("CINDRAL_CONFIG", saved_env_->c_str(), 1);
    } else {
      ::unsetenv("CINDRAL_CONFIG");
    }
  }

  // Writes `content` to `path` below the working directory, creating parent directories.
  void write(const std::filesystem::path& path, std::string_view content) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }

  static void set_env(const std::string& value) { ::setenv("CINDRAL_CONFIG", value.c_str(), 1); }

  // Loads a config.toml made of the required keys followed by `rest`.
  std::expected<Config, std::string> load_with(std::string_view rest) {
    write("config.toml", std::string(kRequiredKeys) + std::string(rest));
    return load_config();
  }

  // Messages of the configuration loader's records at `level`, in order.
  std::vector<std::string> messages(spdlog::level::level_enum level) const {
    std::vector<std::string> out;
    for (const auto& record : logs_.records()) {
      if (record.level == level && record.target == kLogTarget) out.push_back(record.message);
    }
    return out;
  }
  std::vector<std::string> warnings() const { return messages(spdlog::level::warn); }

  std::filesystem::path dir_;
  quorvel::testing::LogCapture logs_;

 private:
  std::filesystem::path original_dir_;
  std::optional<std::string> saved_env_;
};

}  // namespace quorvel::config::testing
