// Which peers may link, against a real registry: a certificate's names are checked against the
// live nodes of `cluster_nodes`, answered from memory when a name was found live lately, and a
// refusal names what the certificate does name.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cluster/admission.hpp"
#include "cluster/context.hpp"
#include "cluster/live_nodes.hpp"
#include "core/blocking_pool.hpp"
#include "database/delivery/cluster_node.hpp"
#include "db/pool_fixture.hpp"

namespace quorvel::cluster_admission_test {
namespace {

using namespace std::chrono_literals;

class ClusterAdmissionTest : public testing::PoolDatabaseTest {
 protected:
  ClusterAdmissionTest() {
    context_->live_nodes = std::make_shared<cluster::LiveNodes>(nodes_, 90s, 30s);
    context_->blocking = &blocking_;
    EXPECT_TRUE(nodes_.register_cluster_node("node-b", "10.0.0.2:6000"));
    EXPECT_TRUE(nodes_.register_cluster_node("node-quiet", "10.0.0.3:6000"));
    run("UPDATE cluster_nodes SET last_heartbeat = NOW() - INTERVAL '100 seconds' "
        "WHERE node_id = 'node-quiet'");
  }

  // The admission's answer: nothing when admitted, else the refusal.
  std::optional<std::string> admit(std::vector<std::string> names) {
    auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
    cluster::admit_live_peer(context_, std::move(names),
                             [answer](std::optional<std::string> refusal) {
                               answer->set_value(std::move(refusal));
                             });
    auto future = answer->get_future();
    EXPECT_EQ(future.wait_for(10s), std::future_status::ready) << "no answer came";
    return future.get();
  }

  db::ClusterNodeRepository nodes_{pool_};
  BlockingPool blocking_{2};
  logic::FeatureUpdates updates_{4};
  logic::EvaluationEvents evaluations_{4};
  std::shared_ptr<cluster::ClusterContext> context_ = std::make_shared<cluster::ClusterContext>(
      "node-self", std::nullopt, updates_.sender(), evaluations_.sender());
};

TEST_F(ClusterAdmissionTest, APeerLinksOnlyUnderANameOfALiveNode) {
  struct Case {
    std::string what;
    std::vector<std::string> names;
    std::optional<std::string> refusal;  // none: admitted
  };
  const Case cases[] = {
      {"the subject names a live node", {"node-b"}, std::nullopt},
      {"a later DNS name does", {"host-7.example", "node-quiet", "node-b"}, std::nullopt},
      {"names differing in letter case", {"Node-B", "NODE-B"},
       R"(its certificate names no live node of the cluster: it names "Node-B", "NODE-B")"},
      {"a node gone quiet", {"node-quiet"},
       R"(its certificate names no live node of the cluster: it names "node-quiet")"},
      {"no registered node", {"intruder", "intruder\n.example"},
       R"(its certificate names no live node of the cluster: it names "intruder", "intruder\n.example")"},
      {"nothing at all", {},
       "its certificate names no node: it has neither a subject common name nor a DNS name"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(admit(c.names), c.refusal) << c.what;
  }
}

TEST_F(ClusterAdmissionTest, ANodeFoundLiveIsAdmittedFromMemoryAndAFailedCheckRefuses) {
  ASSERT_EQ(admit({"node-b"}), std::nullopt);
  run("ALTER TABLE cluster_nodes RENAME TO cluster_nodes_away");
  // Found live a moment ago: no question to the registry.
  EXPECT_EQ(admit({"host-7.example", "node-b"}), std::nullopt);

  // A name not vouched for cannot be checked now: refused, and the peer tries again later.
  const auto refusal = admit({"node-c"});
  ASSERT_TRUE(refusal.has_value());
  EXPECT_TRUE(refusal->starts_with("could not check whether its certificate names a live node "
                                   "of the cluster (\"node-c\"): "))
      << *refusal;
  run("ALTER TABLE cluster_nodes_away RENAME TO cluster_nodes");
  ASSERT_TRUE(nodes_.register_cluster_node("node-c", "10.0.0.4:6000"));
  EXPECT_EQ(admit({"node-c"}), std::nullopt);
}

}  // namespace
}  // namespace quorvel::cluster_admission_test
