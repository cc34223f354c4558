// The [cluster] keys of the links' addressing and TLS: how they are read, and which sections
// stop start-up because peers could not reach the node or the links would run without TLS.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "config/config.hpp"
#include "unit/config_fixture.hpp"

namespace quorvel::config::testing::config_cluster_test {
namespace {

using ::testing::HasSubstr;

// The three TLS keys that cluster mode needs, for the cases about something else.
constexpr std::string_view kTlsKeys =
    "tls_cert_file = \"/etc/cluster/node.pem\"\n"
    "tls_key_file = \"/etc/cluster/node.key\"\n"
    "tls_ca_file = \"/etc/cluster/ca.pem\"\n";

struct ClusterCase {
  std::string name;
  std::string section;                 // the body of [cluster]
  std::optional<std::string> refusal;  // a part of the load error; none: the file loads
};

void PrintTo(const ClusterCase& c, std::ostream* os) { *os << c.name; }

class ClusterSectionTest : public ConfigDirTest,
                           public ::testing::WithParamInterface<ClusterCase> {};

TEST_P(ClusterSectionTest, LoadsOrStopsStartUpWithTheReason) {
  const auto& c = GetParam();
  auto config = load_with("[cluster]\n" + c.section);
  if (!c.refusal) {
    ASSERT_TRUE(config.has_value()) << config.error();
    return;
  }
  ASSERT_FALSE(config.has_value());
  EXPECT_THAT(config.error(), HasSubstr("Invalid cluster configuration in config.toml: "));
  EXPECT_THAT(config.error(), HasSubstr(*c.refusal));
  EXPECT_THAT(messages(spdlog::level::err), ::testing::ElementsAre(config.error()));
}

const std::string tls(kTlsKeys);

INSTANTIATE_TEST_SUITE_P(
    Sections, ClusterSectionTest,
    ::testing::Values(
        // Cluster mode off: nothing of the section is needed.
        ClusterCase{"OffNeedsNothing", "listen_addr = \"0.0.0.0:0\"\n", std::nullopt},
        ClusterCase{"AdvertisedIpv4", "enabled = true\nadvertise_addr = \"10.0.0.2:6000\"\n" + tls,
                    std::nullopt},
        ClusterCase{"AdvertisedIpv6", "enabled = true\nadvertise_addr = \"[fd00::2]:6000\"\n" + tls,
                    std::nullopt},
        ClusterCase{"HostNameIsKept", "enabled = true\nadvertise_addr = \"node-a:6000\"\n" + tls,
                    std::nullopt},
        ClusterCase{"ListenAddrServesWhenNumeric",
                    "enabled = true\nlisten_addr = \"10.0.0.3:6000\"\n" + tls, std::nullopt},
        // The default listen address binds every interface, so it cannot be advertised.
        ClusterCase{"DefaultListenAddr", "enabled = true\n" + tls,
                    "cluster.advertise_addr (by default cluster.listen_addr) \"0.0.0.0:6000\" has "
                    "an unspecified IP address"},
        ClusterCase{"UnspecifiedIpv6", "enabled = true\nadvertise_addr = \"[::]:6000\"\n" + tls,
                    "cluster.advertise_addr \"[::]:6000\" has an unspecified IP address"},
        ClusterCase{"PortZero", "enabled = true\nadvertise_addr = \"10.0.0.2:0\"\n" + tls,
                    "cluster.advertise_addr \"10.0.0.2:0\" has port 0"},
        ClusterCase{"HostNamePortZero", "enabled = true\nadvertise_addr = \"node-a:0\"\n" + tls,
                    "cluster.advertise_addr \"node-a:0\" has port 0"},
        ClusterCase{"Empty", "enabled = true\nadvertise_addr = \"\"\n" + tls,
                    "cluster.advertise_addr \"\" is empty"},
        // A good advertised address saves a listener on every interface.
        ClusterCase{"AdvertiseOverridesListen",
                    "enabled = true\nlisten_addr = \"0.0.0.0:6000\"\nadvertise_addr = "
                    "\"10.0.0.2:6000\"\n" +
                        tls,
                    std::nullopt},
        ClusterCase{"NoTls", "enabled = true\nadvertise_addr = \"10.0.0.2:6000\"\n",
                    "missing: cluster.tls_cert_file, cluster.tls_key_file, cluster.tls_ca_file"},
        ClusterCase{"NoCa",
                    "enabled = true\nadvertise_addr = \"10.0.0.2:6000\"\n"
                    "tls_cert_file = \"c.pem\"\ntls_key_file = \"k.pem\"\n",
                    "missing: cluster.tls_ca_file"},
        ClusterCase{"EmptyKeyFile",
                    "enabled = true\nadvertise_addr = \"10.0.0.2:6000\"\n"
                    "tls_cert_file = \"c.pem\"\ntls_key_file = \"\"\ntls_ca_file = \"ca.pem\"\n",
                    "missing: cluster.tls_key_file"}),
    [](const auto& info) { return info.param.name; });

TEST_F(ConfigDirTest, NewClusterKeysDefaultToAbsentAndTheAdvertisedAddressToListenAddr) {
  auto config = load_with("[cluster]\nlisten_addr = \"10.0.0.9:6001\"\n");
  ASSERT_TRUE(config.has_value()) << config.error();
  EXPECT_EQ(config->cluster.advertise_addr, std::nullopt);
  EXPECT_EQ(config->cluster.tls_cert_file, std::nullopt);
  EXPECT_EQ(config->cluster.tls_key_file, std::nullopt);
  EXPECT_EQ(config->cluster.tls_ca_file, std::nullopt);
  EXPECT_EQ(advertised_address(config->cluster), "10.0.0.9:6001");

  config->cluster.advertise_addr = "10.0.0.2:7000";
  EXPECT_EQ(advertised_address(config->cluster), "10.0.0.2:7000");
}

}  // namespace
}  // namespace quorvel::config::testing::config_cluster_test
