// The floors of the source tree, read from the includes themselves: a folder of src/ includes
// from its own folder and the folders below it, never from one above, and the REST handlers
// include from database/ only the pool, transactions, error mapping and the record and
// vocabulary headers (they reach every repository through a service). An include that breaks
// either rule fails here, named with its file and line.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/source_dir.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::testing::source_layers_test {
namespace {

namespace fs = std::filesystem;

// Each room of src/ and its floor; a room may include only from rooms on lower floors. Rooms
// on one floor stand side by side and include nothing of each other.
const std::map<std::string, int, std::less<>> kFloors = {
    {"core", 1},
    {"crypto", 2},
    {"openapi", 2},
    {"config", 3},
    {"outbound", 4},
    {"database", 5},
    {"wire", 6},
    {"evaluation", 6},
    {"logic", 7},
    {"http", 8},
    {"app", 8},
    {"middleware", 9},
    {"grpc", 10},
    {"cluster", 10},
    {"rest", 10},
    {"scheduler", 11},
    {"startup", 12},
    {"main.cpp", 13},
    {"server_allocator.cpp", 13},
};

// The rooms that are no floor of the server's code: generated protobuf forms and the
// precompiled header, which every room may use.
bool outside_the_floors(std::string_view room) { return room == "proto" || room == "pch.hpp"; }

struct Include {
  std::string file;  // relative to src/
  int line = 0;
  std::string target;  // as written
};

std::vector<Include> project_includes() {
  const fs::path src = fs::path(kSourceDir) / "src";
  std::vector<Include> found;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    if (!entry.is_regular_file()) continue;
    const auto extension = entry.path().extension();
    if (extension != ".cpp" && extension != ".hpp" && extension != ".h") continue;
    std::ifstream in(entry.path());
    std::string text;
    int number = 0;
    while (std::getline(in, text)) {
      ++number;
      constexpr std::string_view kPrefix = "#include \"";
      if (!text.starts_with(kPrefix)) continue;
      const auto end = text.find('"', kPrefix.size());
      if (end == std::string::npos) continue;
      found.push_back({fs::relative(entry.path(), src).generic_string(), number,
                       text.substr(kPrefix.size(), end - kPrefix.size())});
    }
  }
  std::sort(found.begin(), found.end(), [](const Include& a, const Include& b) {
    return a.file != b.file ? a.file < b.file : a.line < b.line;
  });
  return found;
}

// The room of a path below src/: its first folder, or the file itself at the top.
std::string room_of(std::string_view path) {
  const auto slash = path.find('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(0, slash));
}

std::string where(const Include& include) {
  return "src/" + include.file + ":" + std::to_string(include.line) + " includes \"" +
         include.target + "\"";
}

TEST(SourceLayers, EveryRoomHasAFloor) {
  const fs::path src = fs::path(kSourceDir) / "src";
  for (const auto& entry : fs::directory_iterator(src)) {
    const std::string room = entry.path().filename().string();
    if (outside_the_floors(room)) continue;
    EXPECT_TRUE(kFloors.contains(room)) << "src/" << room << " stands on no floor";
  }
}

TEST(SourceLayers, NoIncludeRunsBackUp) {
  const auto includes = project_includes();
  ASSERT_FALSE(includes.empty());
  std::vector<std::string> upward;
  for (const auto& include : includes) {
    // Only includes of src/ itself; "proto/..." is generated, the rest are system headers.
    if (include.target.find('/') == std::string::npos) continue;
    const std::string from = room_of(include.file);
    const std::string to = room_of(include.target);
    if (from == to || outside_the_floors(to) || outside_the_floors(from)) continue;
    const auto from_floor = kFloors.find(from);
    const auto to_floor = kFloors.find(to);
    if (from_floor == kFloors.end() || to_floor == kFloors.end()) continue;
    if (to_floor->second >= from_floor->second) upward.push_back(where(include));
  }
  EXPECT_TRUE(upward.empty()) << ::testing::PrintToString(upward);
}

// database/ headers a handler may include: those that declare no repository.
bool open_to_handlers(std::string_view header) {
  if (!header.starts_with("database/")) return true;
  for (const std::string_view allowed :
       {"database/pool.hpp", "database/transaction.hpp", "database/error_mapping.hpp"}) {
    if (header == allowed) return true;
  }
  return header.ends_with("_records.hpp") || header.ends_with("_vocabulary.hpp");
}

TEST(SourceLayers, HandlersIncludeNoRepository) {
  std::vector<std::string> repositories;
  for (const auto& include : project_includes()) {
    if (room_of(include.file) != "rest") continue;
    if (!open_to_handlers(include.target)) repositories.push_back(where(include));
  }
  EXPECT_TRUE(repositories.empty()) << ::testing::PrintToString(repositories);
}

}  // namespace
}  // namespace quorvel::testing::source_layers_test
