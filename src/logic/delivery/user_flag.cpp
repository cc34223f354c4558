/*
 * Resolves an SDK client's credentials to its team, and stores or lists user flag assignments
 * under a given team id. The two halves meet in that id: authenticate_client returns it, while
 * push_assignments and list_assignments take it as given and authenticate nothing, so a caller has
 * to obtain it first. A push is parsed, folded and checked against the team in full before its
 * single write. Errors of the stores come back wrapped as Service, apart from a client lookup that
 * finds nothing.
 */
#include "logic/delivery/user_flag.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <functional>
#include <unordered_map>
#include <utility>

#include "core/text.hpp"
#include "logic/delivery/client_secret.hpp"

namespace quorvel::logic {
namespace {

constexpr std::string_view kCredentialsRequired = "client_id and client_secret are required";
constexpr std::string_view kInvalidClientSecret = "invalid client_secret";
constexpr std::string_view kClientDisabled = "client is disabled";
constexpr std::string_view kOutsideClientTeam =
    "feature or environment does not belong to the client's team";

UserFlagError malformed_assignment_id(std::string_view field) {
  return UserFlagError::invalid_argument(fmt::format("{} must be a UUID", field));
}

// The field name goes into the error text, so a malformed feature_id yields "feature_id must be a
// UUID".
UserFlagResult<Uuid> parse_assignment_id(std::string_view text, std::string_view field) {
  auto id = Uuid::parse(text);
  if (!id) return std::unexpected(malformed_assignment_id(field));
  return *id;
}

// An absent or empty id filters nothing.
UserFlagResult<std::optional<Uuid>> parse_assignment_filter(std::optional<std::string_view> text,
                                                            std::string_view field) {
  // This is a success holding an empty optional, meaning no filter; an unexpected result means
  // that text was given but did not parse.
  if (!text || text->empty()) return std::optional<Uuid>();
  auto id = parse_assignment_id(*text, field);
  if (!id) return std::unexpected(id.error());
  return std::optional<Uuid>(*id);
}

// One row per user, flag and environment.
struct AssignmentKey {
  std::string_view user_id;  // points into the caller's inputs, which outlive the map
  Uuid feature_id;
  Uuid environment_id;
  bool operator==(const AssignmentKey&) const = default;
};

// Hashes the same three fields that operator== compares, so equal keys get equal hashes, as the
// map requires.
struct AssignmentKeyHash {
  std::size_t operator()(const AssignmentKey& key) const noexcept {
    std::size_t seed = std::hash<std::string_view>()(key.user_id);
    // Folding in the running seed makes the result depend on the order of the ids; a plain xor of
    // the two id hashes would give the same value with flag and environment swapped.
    const auto mix = [&seed](std::size_t value) {
      seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    };
    mix(std::hash<Uuid>()(key.feature_id));
    mix(std::hash<Uuid>()(key.environment_id));
    return seed;
  }
};

}  // namespace

UserFlagError UserFlagError::service(ServiceError error) {
  return UserFlagError(UserFlagErrorKind::Service, std::move(error));
}

UserFlagError UserFlagError::invalid_argument(std::string message) {
  return UserFlagError(UserFlagErrorKind::InvalidArgument, std::move(message));
}

UserFlagError UserFlagError::client_not_found(const Uuid& client_id) {
  return UserFlagError(UserFlagErrorKind::ClientNotFound, client_id);
}

UserFlagError UserFlagError::unauthenticated(std::string message) {
  return UserFlagError(UserFlagErrorKind::Unauthenticated, std::move(message));
}

UserFlagError UserFlagError::permission_denied(std::string message) {
  return UserFlagError(UserFlagErrorKind::PermissionDenied, std::move(message));
}

UserFlagLogic::UserFlagLogic(std::unique_ptr<db::ClientRepository> clients,
                             std::unique_ptr<db::UserFlagAssignmentRepository> assignments)
    : clients_(std::move(clients)), assignments_(std::move(assignments)) {}

UserFlagResult<Uuid> UserFlagLogic::authenticate_client(std::string_view client_id,
                                                        std::string_view client_secret) const {
  // Tested before the id is parsed, so that an empty id gets the message about both credentials
  // and not the one about a UUID.
  if (client_id.empty() || client_secret.empty()) {
    return std::unexpected(UserFlagError::invalid_argument(std::string(kCredentialsRequired)));
  }
  auto id = parse_assignment_id(client_id, "client_id");
  if (!id) return std::unexpected(id.error());

  auto client = clients_->get_client(*id);
  if (!client) {
    if (client.error().kind() == ErrorKind::NotFound) {
      return std::unexpected(UserFlagError::client_not_found(*id));
    }
    return std::unexpected(UserFlagError::service(client.error()));
  }

  switch (verify_client_secret(*client, client_secret)) {
    case ClientSecretCheck::Mismatch:
      return std::unexpected(UserFlagError::unauthenticated(std::string(kInvalidClientSecret)));
    case ClientSecretCheck::MatchedDisabled:
      return std::unexpected(UserFlagError::permission_denied(std::string(kClientDisabled)));
    case ClientSecretCheck::MatchedEnabled:
      break;
  }
  return client->team_id;
}

UserFlagResult<void> UserFlagLogic::push_assignments(
    const Uuid& team_id, std::vector<UserFlagAssignmentInput> inputs) const {
  // Holds one record per key, in the order of first appearance; positions maps each key to its
  // index here. An index stays valid when the vector grows, which a pointer to the record would
  // not.
  std::vector<db::UserFlagAssignmentRecord> records;
  std::unordered_map<AssignmentKey, std::size_t, AssignmentKeyHash> positions;
  records.reserve(inputs.size());
  positions.reserve(inputs.size());

  for (auto& input : inputs) {
    // An empty id only drops its input, while a malformed one further down fails the whole push.
    // No store has been called at that point, so nothing is written for the inputs before it
    // either.
    if (input.user_id.empty() || input.feature_id.empty() || input.environment_id.empty()) {
      continue;
    }
    auto feature_id = parse_assignment_id(input.feature_id, "feature_id");
    if (!feature_id) return std::unexpected(feature_id.error());
    auto environment_id = parse_assignment_id(input.environment_id, "environment_id");
    if (!environment_id) return std::unexpected(environment_id.error());
    // Refused here rather than by the column, so that the SDK learns what is wrong.
    if (input.variant && text::char_count(*input.variant) > kAssignmentVariantMaxChars) {
      return std::unexpected(UserFlagError::invalid_argument(
          fmt::format("variant must be at most {} characters", kAssignmentVariantMaxChars)));
    }

    const AssignmentKey key{input.user_id, *feature_id, *environment_id};
    // The index offered is the one the push_back below fills. For inputs with keys A, B, A, the
    // first two get 0 and 1; the third finds A at 0 and updates that record, leaving two records.
    const auto [place, first] = positions.try_emplace(key, records.size());
    if (first) {
      // The user id is copied, not moved, because the key in the map still views input.user_id.
      // The variant is in no key and can be moved.
      records.push_back(db::UserFlagAssignmentRecord{
          .user_id = input.user_id,
          .feature_id = *feature_id,
          .environment_id = *environment_id,
          .assigned = input.assigned,
          .variant = std::move(input.variant),
      });
    } else {
      auto& record = records[place->second];
      // Both values are replaced together, so a later input without a variant clears the one an
      // earlier input set.
      record.assigned = input.assigned;
      record.variant = std::move(input.variant);
    }
  }
  // An empty push, or one whose inputs were all skipped, succeeds without a call to the store.
  if (records.empty()) return {};

  // Parallel lists: entry i of each comes from record i. Ids may repeat, as when two users have
  // assignments for the same flag and environment.
  std::vector<Uuid> feature_ids;
  std::vector<Uuid> environment_ids;
  feature_ids.reserve(records.size());
  environment_ids.reserve(records.size());
  for (const auto& record : records) {
    feature_ids.push_back(record.feature_id);
    environment_ids.push_back(record.environment_id);
  }
  auto belongs = assignments_->features_belong_to_team(team_id, std::move(feature_ids),
                                                       std::move(environment_ids));
  // A failed query and a negative answer are kept apart: the first is a Service error, the second
  // refuses the whole push, since the one answer covers all records.
  if (!belongs) return std::unexpected(UserFlagError::service(belongs.error()));
  if (!*belongs) {
    return std::unexpected(UserFlagError::permission_denied(std::string(kOutsideClientTeam)));
  }

  auto stored = assignments_->upsert_assignments(records);
  if (!stored) return std::unexpected(UserFlagError::service(stored.error()));
  return {};
}

UserFlagResult<std::vector<db::UserFlagAssignmentRecord>> UserFlagLogic::list_assignments(
    const Uuid& team_id, std::optional<std::string_view> feature_id,
    std::optional<std::string_view> environment_id) const {
  // Both filters are parsed before the store is asked, so a malformed id never reaches it.
  auto feature = parse_assignment_filter(feature_id, "feature_id");
  if (!feature) return std::unexpected(feature.error());
  auto environment = parse_assignment_filter(environment_id, "environment_id");
  if (!environment) return std::unexpected(environment.error());

  auto records = assignments_->list_assignments(team_id, *feature, *environment);
  if (!records) return std::unexpected(UserFlagError::service(records.error()));
  return std::move(*records);
}

std::unique_ptr<UserFlagLogic> UserFlagLogic::rebind() const {
  return std::make_unique<UserFlagLogic>(clients_->rebind(), assignments_->rebind());
}

}  // namespace quorvel::logic
