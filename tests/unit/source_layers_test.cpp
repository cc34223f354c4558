// The floors of the source tree, read from the includes themselves: a folder of src/ includes
// from its own folder and the folders below it, never from one above; inside logic/, rest/ and
// database/ the domain folders stand in one order, each including only from those below it;
// and the REST handlers include from database/ only the pool, transactions, error mapping and
// the record and vocabulary headers (they reach every repository through a service). An
// include that breaks a rule fails here, named with its file and line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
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

// The domain folders of a layer, lowest first. A domain includes from its own folder, from the
// domains before it and from the files at the top of its layer, which its domains share and
// which include no domain; `above` names the top files (by name without extension) that stand
// over every domain instead, as the route table does.
struct DomainOrder {
  std::string_view layer;
  std::vector<std::string_view> domains;
  std::vector<std::string_view> above;
};

const std::vector<DomainOrder> kDomainOrders = {
    {"logic",
     {"access", "audit", "identity", "judgment", "delivery", "targeting", "flags", "insight",
      "governance", "integrations"},
     {}},
    {"rest",
     {"access", "audit", "identity", "delivery", "targeting", "flags", "governance", "insight",
      "integrations"},
     {"routes"}},
    {"database",
     {"audit", "identity", "targeting", "flags", "delivery", "insight", "governance",
      "integrations"},
     {}},
};

// Where a path below the layer stands: 0 for the shared files at its top, the domain's place
// counted from 1, or one past the last domain for a file named in `above`; none for a folder
// the order does not name.
std::optional<std::size_t> place_in_layer(const DomainOrder& order, std::string_view path) {
  const auto slash = path.find('/');
  if (slash == std::string_view::npos) {
    const std::string_view stem = path.substr(0, path.find('.'));
    const bool is_above = std::ranges::find(order.above, stem) != order.above.end();
    return is_above ? order.domains.size() + 1 : 0;
  }
  const auto found = std::ranges::find(order.domains, path.substr(0, slash));
  if (found == order.domains.end()) return std::nullopt;
  return static_cast<std::size_t>(found - order.domains.begin()) + 1;
}

TEST(SourceLayers, EveryDomainFolderHasAPlace) {
  for (const auto& order : kDomainOrders) {
    const fs::path layer = fs::path(kSourceDir) / "src" / order.layer;
    for (const auto& entry : fs::directory_iterator(layer)) {
      if (!entry.is_directory()) continue;
      const std::string domain = entry.path().filename().string();
      EXPECT_NE(std::ranges::find(order.domains, domain), order.domains.end())
          << "src/" << order.layer << "/" << domain << "/ has no place in the order of "
          << order.layer << "/";
    }
    for (const auto domain : order.domains) {
      EXPECT_TRUE(fs::is_directory(layer / domain))
          << "the order of " << order.layer << "/ names " << domain << ", which is no folder";
    }
  }
}

TEST(SourceLayers, NoIncludeRunsBackUpBetweenDomains) {
  const auto includes = project_includes();
  ASSERT_FALSE(includes.empty());
  std::vector<std::string> upward;
  for (const auto& order : kDomainOrders) {
    const std::string prefix = std::string(order.layer) + "/";
    for (const auto& include : includes) {
      if (!include.file.starts_with(prefix) || !include.target.starts_with(prefix)) continue;
      const std::string_view from = std::string_view(include.file).substr(prefix.size());
      const std::string_view to = std::string_view(include.target).substr(prefix.size());
      const auto from_place = place_in_layer(order, from);
      const auto to_place = place_in_layer(order, to);
      // A folder without a place is named by EveryDomainFolderHasAPlace.
      if (!from_place || !to_place || *from_place == *to_place) continue;
      if (*to_place > *from_place) upward.push_back(where(include));
    }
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
