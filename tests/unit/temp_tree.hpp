// A throwaway directory tree for tests of the file-serving code.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace quorvel::testing {

// Creates a uniquely named directory under the system's temporary path and removes it with all its
// content on destruction, so paths handed out are valid only while the object lives.
class TempTree {
 public:
  TempTree() {
    // mkdtemp replaces the X's in place, so it needs this writable buffer, which afterwards holds
    // the real name.
    std::string pattern =
        (std::filesystem::temp_directory_path() / "quorvel-files-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    root_ = pattern;
  }
  ~TempTree() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  // A copy would remove the same directory a second time.
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path path(std::string_view relative) const { return root_ / relative; }

  // Writes `content` to `relative`, creating parent directories.
  std::filesystem::path write(std::string_view relative, std::string_view content) const {
    const auto file = path(relative);
    std::filesystem::create_directories(file.parent_path());
    // The temporary stream closes at the end of this statement, so the content is written out
    // before the path is returned.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
    return file;
  }

  std::filesystem::path mkdir(std::string_view relative) const {
    const auto dir = path(relative);
    std::filesystem::create_directories(dir);
    return dir;
  }

 private:
  std::filesystem::path root_;
};

}  // namespace quorvel::testing
