#include "cluster/admission.hpp"

#include <fmt/format.h>

#include <exception>
#include <utility>

#include "cluster/live_nodes.hpp"
#include "cluster/tls.hpp"

namespace quorvel::cluster {
namespace {

// Blocks on the registry.
std::optional<std::string> look_up_names(ClusterContext& context,
                                         const std::vector<std::string>& names) {
  std::optional<std::string> failed;
  for (const auto& name : names) {
    auto live = context.live_nodes->look_up(name);
    if (!live) {
      failed = live.error().message();
      continue;
    }
    if (*live) return std::nullopt;
  }
  if (failed) {
    return fmt::format(
        "could not check whether its certificate names a live node of the cluster ({}): {}",
        describe_names(names), *failed);
  }
  return fmt::format("its certificate names no live node of the cluster: it names {}",
                     describe_names(names));
}

}  // namespace

void admit_live_peer(const std::shared_ptr<ClusterContext>& context, std::vector<std::string> names,
                     std::function<void(std::optional<std::string> refusal)> done) {
  if (names.empty()) {
    return done("its certificate names no node: it has neither a subject common name nor a DNS "
                "name");
  }
  for (const auto& name : names) {
    if (context->live_nodes->known_live(name)) return done(std::nullopt);
  }
  context->blocking->post([context, names = std::move(names), done = std::move(done)] {
    std::optional<std::string> refusal;
    try {
      refusal = look_up_names(*context, names);
    } catch (const std::exception& error) {
      refusal = fmt::format("could not check whether its certificate names a live node: {}",
                            error.what());
    }
    done(std::move(refusal));
  });
}

}  // namespace quorvel::cluster
