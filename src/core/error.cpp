/*
 * Builds service errors and turns them into readable forms: a sentence from message(), a debug
 * text that spells out the payload, and JSON for the blockers that stop a deletion. An error is a
 * kind plus a variant payload. The named constructors pair a kind with the payload type that
 * belongs to it, and the one-argument constructor refuses kinds that need a payload. message()
 * picks its text by kind and reads the payload through id() and text(), while debug() picks by the
 * payload's type. A new kind therefore touches the constructor's list, kind_name() and message()
 * together.
 */
#include "core/error.hpp"

#include <nlohmann/json.hpp>

namespace quorvel {
namespace {

using nlohmann::ordered_json;

// Joins several lambdas into one callable, so that std::visit runs the one whose parameter fits
// the type the variant holds. An alternative that no lambda accepts fails to compile.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

// Debug-form helpers: texts quoted and escaped, UUIDs bare, lists in brackets.
std::string quote_text(std::string_view text) {
  // dump adds the quotes and the escapes, so a"b becomes "a\"b". The replace handler writes U+FFFD
  // for invalid UTF-8, where the default handler would throw while an error is being described.
  // Valid text outside ASCII stays as it is.
  return nlohmann::json(std::string(text))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// `show` turns one item into text. No items give [], and two items give [a, b] with the separator
// only between them.
template <class T, class F>
std::string list(const std::vector<T>& items, F&& show) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += show(items[i]);
  }
  return out + "]";
}

std::string text_list(const std::vector<std::string>& items) { return list(items, quote_text); }

std::string uuid_list(const std::vector<Uuid>& items) {
  return list(items, [](const Uuid& id) { return id.to_string(); });
}

// The count is printed as given and not taken from the list, so the two may differ: count 3 with
// names a and b reads Pipelines { count: 3, names: ["a", "b"] }. A doubled brace in the format
// string prints a single one.
std::string counted(std::string_view name, std::int64_t count, std::string_view list_name,
                    const std::vector<std::string>& items) {
  return fmt::format("{} {{ count: {}, {}: {} }}", name, count, list_name, text_list(items));
}

// std::visit needs the same return type from every lambda, hence the std::string around the plain
// literal for NotArchived.
std::string debug_blocker(const DeleteBlocker& blocker) {
  using namespace delete_blocker;
  return std::visit(
      Overloaded{
          [](const NotArchived&) { return std::string("NotArchived"); },
          [](const ActiveStages& b) {
            return fmt::format("ActiveStages {{ environments: {} }}", text_list(b.environments));
          },
          [](const CodeReferences& b) {
            return fmt::format("CodeReferences {{ count: {}, repositories: {} }}", b.count,
                               b.repositories);
          },
          [](const RecentEvaluations& b) {
            return fmt::format("RecentEvaluations {{ count: {}, days: {} }}", b.count, b.days);
          },
          [](const Dependents& b) {
            return fmt::format("Dependents {{ keys: {} }}", text_list(b.keys));
          },
          [](const PendingApprovals& b) {
            return fmt::format("PendingApprovals {{ count: {} }}", b.count);
          },
      },
      blocker);
}

// The using directive stays inside the function because the blocker namespaces share names:
// Pipelines and Clients exist in both environment_blocker and team_blocker and would be ambiguous
// if both were opened for the whole file.
std::string debug_blocker(const EnvironmentDeleteBlocker& blocker) {
  using namespace environment_blocker;
  return std::visit(
      Overloaded{
          [](const Pipelines& b) { return counted("Pipelines", b.count, "names", b.names); },
          [](const FlagStages& b) { return counted("FlagStages", b.count, "keys", b.keys); },
          [](const Clients& b) { return counted("Clients", b.count, "names", b.names); },
      },
      blocker);
}

// The list is labelled names or keys after the field it comes from, and to_json() uses the same
// label for the same blocker.
std::string debug_blocker(const TeamDeleteBlocker& blocker) {
  using namespace team_blocker;
  return std::visit(
      Overloaded{
          [](const Features& b) { return counted("Features", b.count, "keys", b.keys); },
          [](const Environments& b) { return counted("Environments", b.count, "names", b.names); },
          [](const Pipelines& b) { return counted("Pipelines", b.count, "names", b.names); },
          [](const Clients& b) { return counted("Clients", b.count, "names", b.names); },
          [](const SystemClients& b) {
            return counted("SystemClients", b.count, "names", b.names);
          },
          [](const Contexts& b) { return counted("Contexts", b.count, "keys", b.keys); },
          [](const Metrics& b) { return counted("Metrics", b.count, "keys", b.keys); },
      },
      blocker);
}

std::string debug_blocker(const ApprovalPolicyDeleteBlocker& blocker) {
  // std::get throws std::bad_variant_access when the variant holds something other than
  // PendingRequests. Unlike the visitors above, this line would still compile if the variant
  // gained an alternative, so such a change must be carried here, and into the matching to_json(),
  // by hand.
  const auto& b = std::get<policy_blocker::PendingRequests>(blocker);
  return fmt::format("PendingRequests {{ count: {}, ids: {} }}", b.count, uuid_list(b.ids));
}

// The JSON counterpart of counted(). ordered_json keeps the order of insertion, so the members
// come out as {"kind":"clients","count":3,"names":["a","b"]}. An empty list is written as [] and
// not left out.
ordered_json counted_json(std::string_view kind, std::int64_t count, std::string_view list_name,
                          const std::vector<std::string>& items) {
  ordered_json out;
  out["kind"] = kind;
  out["count"] = count;
  out[std::string(list_name)] = items;
  return out;
}

// A range check on the enumerators' values: the SAML kinds must stay next to each other in
// ErrorKind, with SamlMetadataInvalid first and SamlLastCertificate last. A kind declared between
// them counts as SAML, must be built through ServiceError::saml() and prints in the SAML debug
// form.
bool is_saml_kind(ErrorKind kind) {
  return kind >= ErrorKind::SamlMetadataInvalid && kind <= ErrorKind::SamlLastCertificate;
}

}  // namespace

// Every other kind returns false, EncryptionKeyMissing included, and so does a new kind until it
// is added here.
bool is_server_fault(ErrorKind kind) {
  return kind == ErrorKind::DatabaseError || kind == ErrorKind::SnapshotKeyCrypto;
}

// The views point at string literals, so they stay valid for the whole run. Without a default
// case, a compiler that warns about switches can point out an enumerator that has no name yet.
std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::NotFound:
      return "NotFound";
    case ErrorKind::DatabaseError:
      return "DatabaseError";
    case ErrorKind::RecordAlreadyExists:
      return "RecordAlreadyExists";
    case ErrorKind::InvalidInput:
      return "InvalidInput";
    case ErrorKind::Unauthorized:
      return "Unauthorized";
    case ErrorKind::AccountDisabled:
      return "AccountDisabled";
    case ErrorKind::SelfApprovalNotAllowed:
      return "SelfApprovalNotAllowed";
    case ErrorKind::SystemClientVoteNotPermitted:
      return "SystemClientVoteNotPermitted";
    case ErrorKind::LastAdminRequired:
      return "LastAdminRequired";
    case ErrorKind::SsoManaged:
      return "SsoManaged";
    case ErrorKind::SsoUserNoLocalPassword:
      return "SsoUserNoLocalPassword";
    case ErrorKind::EnforceSsoRequiresLocalAdmin:
      return "EnforceSsoRequiresLocalAdmin";
    case ErrorKind::ScimManaged:
      return "ScimManaged";
    case ErrorKind::ScimRequiresLocalAdmin:
      return "ScimRequiresLocalAdmin";
    case ErrorKind::ScimTokenLimit:
      return "ScimTokenLimit";
    case ErrorKind::ScimTokenRequired:
      return "ScimTokenRequired";
    case ErrorKind::SamlMetadataInvalid:
      return "SamlMetadataInvalid";
    case ErrorKind::SamlCertificateInvalid:
      return "SamlCertificateInvalid";
    case ErrorKind::SamlUnavailable:
      return "SamlUnavailable";
    case ErrorKind::SamlRequiresPublicBaseUrl:
      return "SamlRequiresPublicBaseUrl";
    case ErrorKind::SamlLastCertificate:
      return "SamlLastCertificate";
    case ErrorKind::LiveStageChange:
      return "LiveStageChange";
    case ErrorKind::FeatureDeleteBlocked:
      return "FeatureDeleteBlocked";
    case ErrorKind::EnvironmentDeleteBlocked:
      return "EnvironmentDeleteBlocked";
    case ErrorKind::TeamDeleteBlocked:
      return "TeamDeleteBlocked";
    case ErrorKind::ApprovalPolicyDeleteBlocked:
      return "ApprovalPolicyDeleteBlocked";
    case ErrorKind::StageApprovalPending:
      return "StageApprovalPending";
    case ErrorKind::EncryptionKeyMissing:
      return "EncryptionKeyMissing";
    case ErrorKind::SnapshotKeyActive:
      return "SnapshotKeyActive";
    case ErrorKind::SnapshotKeyNoneActive:
      return "SnapshotKeyNoneActive";
    case ErrorKind::SnapshotKeyMissing:
      return "SnapshotKeyMissing";
    case ErrorKind::SnapshotKeyNotFound:
      return "SnapshotKeyNotFound";
    case ErrorKind::SnapshotKeyCrypto:
      return "SnapshotKeyCrypto";
    case ErrorKind::RelayExists:
      return "RelayExists";
    case ErrorKind::RelayNotFound:
      return "RelayNotFound";
  }
  // Reached only by a value that matches no case, such as an integer cast to ErrorKind.
  return "Unknown";
}

ServiceError ServiceError::not_found(Uuid id) { return {ErrorKind::NotFound, id}; }
// The details of the failure travel in the payload: debug() prints them, while message() gives a
// fixed sentence without them.
ServiceError ServiceError::database(DatabaseFailure failure) {
  return {ErrorKind::DatabaseError, std::move(failure)};
}
// `what` lands in the middle of a sentence: "tag beta" makes message() return "Record tag beta
// already exists".
ServiceError ServiceError::already_exists(std::string what) {
  return {ErrorKind::RecordAlreadyExists, std::move(what)};
}
// Pass only the detail, as message() itself puts "Invalid input: " in front of it.
ServiceError ServiceError::invalid_input(std::string message) {
  return {ErrorKind::InvalidInput, std::move(message)};
}
ServiceError ServiceError::unauthorized(std::string reason) {
  return {ErrorKind::Unauthorized, std::move(reason)};
}
// The SAML kinds share this constructor, so the kind is checked at run time. A kind from outside
// the range is a programming error and throws std::logic_error, before the message is moved.
ServiceError ServiceError::saml(ErrorKind kind, std::string message) {
  if (!is_saml_kind(kind)) throw std::logic_error("ServiceError::saml needs a SAML kind");
  return {kind, std::move(message)};
}
ServiceError ServiceError::live_stage_change(std::vector<std::string> environments) {
  return {ErrorKind::LiveStageChange, std::move(environments)};
}
// Takes a list so that one error can report several blockers at once. to_json() works on a single
// blocker, so a caller that wants them all as JSON converts them one by one.
ServiceError ServiceError::feature_delete_blocked(std::vector<DeleteBlocker> blockers) {
  return {ErrorKind::FeatureDeleteBlocked, std::move(blockers)};
}
ServiceError ServiceError::environment_delete_blocked(
    std::vector<EnvironmentDeleteBlocker> blockers) {
  return {ErrorKind::EnvironmentDeleteBlocked, std::move(blockers)};
}
ServiceError ServiceError::team_delete_blocked(std::vector<TeamDeleteBlocker> blockers) {
  return {ErrorKind::TeamDeleteBlocked, std::move(blockers)};
}
ServiceError ServiceError::approval_policy_delete_blocked(
    std::vector<ApprovalPolicyDeleteBlocker> blockers) {
  return {ErrorKind::ApprovalPolicyDeleteBlocked, std::move(blockers)};
}

// For kinds that are complete without a payload. The kinds listed here throw std::logic_error,
// because message() or debug() would otherwise find nothing to show for them. A new kind with a
// payload must join the list: the default case accepts it silently, and no switch warning will
// point it out.
ServiceError::ServiceError(ErrorKind kind) : kind_(kind) {
  switch (kind) {
    case ErrorKind::NotFound:
    case ErrorKind::DatabaseError:
    case ErrorKind::RecordAlreadyExists:
    case ErrorKind::InvalidInput:
    case ErrorKind::Unauthorized:
    case ErrorKind::LiveStageChange:
    case ErrorKind::FeatureDeleteBlocked:
    case ErrorKind::EnvironmentDeleteBlocked:
    case ErrorKind::TeamDeleteBlocked:
    case ErrorKind::ApprovalPolicyDeleteBlocked:
      throw std::logic_error("ServiceError kind needs a payload; use its named constructor");
    default:
      // SAML kinds are caught by range instead of by name, so a new one inside the range is
      // refused here without a change.
      if (is_saml_kind(kind)) throw std::logic_error("SAML errors carry a message");
  }
}

// The cases that call id() or text() rely on the payload type that the constructors set for that
// kind, so changing the payload of a kind means changing its case here too.
std::string ServiceError::message() const {
  switch (kind_) {
    case ErrorKind::NotFound:
      return "Record does not exists for the id " + id().to_string();
    case ErrorKind::DatabaseError:
      return "Database error occurred";
    case ErrorKind::RecordAlreadyExists:
      return "Record " + text() + " already exists";
    case ErrorKind::InvalidInput:
      return "Invalid input: " + text();
    case ErrorKind::Unauthorized:
      return "Unauthorized: " + text();
    case ErrorKind::AccountDisabled:
      return "Account is disabled";
    case ErrorKind::SelfApprovalNotAllowed:
      return "Requesters cannot approve their own request";
    case ErrorKind::SystemClientVoteNotPermitted:
      return "System clients cannot vote on approval requests";
    case ErrorKind::LastAdminRequired:
      return "At least one enabled administrator must remain";
    case ErrorKind::SsoManaged:
      return "Assignment is managed by SSO group sync";
    case ErrorKind::SsoUserNoLocalPassword:
      return "SSO user has no local password";
    case ErrorKind::EnforceSsoRequiresLocalAdmin:
      return "Enforcing SSO requires an enabled local administrator with a password";
    case ErrorKind::ScimManaged:
      return "This user is managed by SCIM provisioning";
    case ErrorKind::ScimRequiresLocalAdmin:
      return "Creating a SCIM token requires an enabled local admin with a password (break-glass "
             "admin)";
    case ErrorKind::ScimTokenLimit:
      return "A provider can have at most two active SCIM tokens";
    case ErrorKind::ScimTokenRequired:
      return "Create a SCIM token first";
    case ErrorKind::SamlMetadataInvalid:
      return "SAML metadata is invalid: " + text();
    case ErrorKind::SamlCertificateInvalid:
      return "SAML certificate is invalid: " + text();
    case ErrorKind::SamlUnavailable:
      return "SAML is unavailable: " + text();
    case ErrorKind::SamlRequiresPublicBaseUrl:
      return "SAML needs public_base_url: " + text();
    case ErrorKind::SamlLastCertificate:
      return "A SAML provider needs at least one certificate: " + text();
    // This kind and the four blocked deletions return a fixed sentence. The environments or
    // blockers behind it stay in the payload, where debug() lists them.
    case ErrorKind::LiveStageChange:
      return "A live stage cannot be removed or moved";
    case ErrorKind::FeatureDeleteBlocked:
      return "The flag cannot be deleted";
    case ErrorKind::EnvironmentDeleteBlocked:
      return "The environment cannot be deleted";
    case ErrorKind::TeamDeleteBlocked:
      return "The team cannot be deleted";
    case ErrorKind::ApprovalPolicyDeleteBlocked:
      return "The approval policy cannot be deleted";
    case ErrorKind::StageApprovalPending:
      return "An approval request is pending for this stage";
    case ErrorKind::EncryptionKeyMissing:
      return "QUORVEL_ENCRYPTION_KEY is not configured";
    case ErrorKind::SnapshotKeyActive:
      return "An active snapshot signing key exists";
    // Two kinds share this sentence, so tell them apart by kind or by debug(), not by the message.
    case ErrorKind::SnapshotKeyNoneActive:
    case ErrorKind::SnapshotKeyMissing:
      return "There is no active snapshot signing key";
    case ErrorKind::SnapshotKeyNotFound:
      return "There is no active snapshot signing key with that ID";
    case ErrorKind::SnapshotKeyCrypto:
      return "The snapshot signing key could not be sealed or opened";
    case ErrorKind::RelayExists:
      return "The relay is already registered";
    case ErrorKind::RelayNotFound:
      return "The relay is not registered";
  }
  return "Unknown error";
}

std::string ServiceError::debug() const {
  // Copied into a std::string because the monostate lambda returns it, and its return type must
  // match that of the fmt::format calls.
  std::string name(kind_name(kind_));
  return std::visit(
      Overloaded{
          [&](std::monostate) { return name; },
          [&](const Uuid& id) { return fmt::format("{}({})", name, id.to_string()); },
          [&](const std::string& text) {
            // Text payloads print in two shapes: InvalidInput("too long") for most kinds, but
            // SamlUnavailable { message: "too long" } for the SAML ones.
            return is_saml_kind(kind_) ? fmt::format("{} {{ message: {} }}", name, quote_text(text))
                                       : fmt::format("{}({})", name, quote_text(text));
          },
          [&](const DatabaseFailure& f) {
            return fmt::format(
                "{}(DatabaseFailure {{ message: {}, sqlstate: {}, constraint: {} }})", name,
                quote_text(f.message), quote_text(f.sqlstate), quote_text(f.constraint));
          },
          [&](const std::vector<std::string>& items) {
            return fmt::format("{}({})", name, text_list(items));
          },
          [&](const auto& blockers) {
            // The generic lambda takes the blocker lists, since the lambdas with an exact type win
            // for the other payloads. The inner lambda is needed because debug_blocker is
            // overloaded and cannot be passed by name; the element type picks the overload.
            return fmt::format("{}({})", name,
                               list(blockers, [](const auto& b) { return debug_blocker(b); }));
          },
      },
      payload_);
}

// The kind must be compared as well, because several kinds share a payload type: InvalidInput and
// Unauthorized with the same text are different errors. Lists compare item by item, so the same
// blockers in another order are not equal.
bool operator==(const ServiceError& a, const ServiceError& b) {
  return a.kind_ == b.kind_ && a.payload_ == b.payload_;
}

// Each inner pair becomes one object member, in the order written, with kind first so that a
// reader can tell which other members to expect. A blocker for recent evaluations reads
// {"kind":"recent_evaluations","count":120,"days":7}.
nlohmann::ordered_json to_json(const DeleteBlocker& blocker) {
  using namespace delete_blocker;
  return std::visit(
      Overloaded{
          [](const NotArchived&) {
            return ordered_json{{"kind", "not_archived"}};
          },
          [](const ActiveStages& b) {
            return ordered_json{{"kind", "active_stages"}, {"environments", b.environments}};
          },
          [](const CodeReferences& b) {
            return ordered_json{
                {"kind", "code_references"}, {"count", b.count}, {"repositories", b.repositories}};
          },
          [](const RecentEvaluations& b) {
            return ordered_json{
                {"kind", "recent_evaluations"}, {"count", b.count}, {"days", b.days}};
          },
          [](const Dependents& b) {
            return ordered_json{{"kind", "dependents"}, {"keys", b.keys}};
          },
          [](const PendingApprovals& b) {
            return ordered_json{{"kind", "pending_approvals"}, {"count", b.count}};
          },
      },
      blocker);
}

// The kind values are literals of their own, separate from the debug names: FlagStages is
// flag_stages here. Renaming one form leaves the other as it was.
nlohmann::ordered_json to_json(const EnvironmentDeleteBlocker& blocker) {
  using namespace environment_blocker;
  return std::visit(
      Overloaded{
          [](const Pipelines& b) { return counted_json("pipelines", b.count, "names", b.names); },
          [](const FlagStages& b) { return counted_json("flag_stages", b.count, "keys", b.keys); },
          [](const Clients& b) { return counted_json("clients", b.count, "names", b.names); },
      },
      blocker);
}

// The kinds pipelines and clients are also used for environments, with the same members, so the
// JSON of one blocker does not tell which sort of deletion was refused.
nlohmann::ordered_json to_json(const TeamDeleteBlocker& blocker) {
  using namespace team_blocker;
  return std::visit(
      Overloaded{
          [](const Features& b) { return counted_json("features", b.count, "keys", b.keys); },
          [](const Environments& b) {
            return counted_json("environments", b.count, "names", b.names);
          },
          [](const Pipelines& b) { return counted_json("pipelines", b.count, "names", b.names); },
          [](const Clients& b) { return counted_json("clients", b.count, "names", b.names); },
          [](const SystemClients& b) {
            return counted_json("system_clients", b.count, "names", b.names);
          },
          [](const Contexts& b) { return counted_json("contexts", b.count, "keys", b.keys); },
          [](const Metrics& b) { return counted_json("metrics", b.count, "keys", b.keys); },
      },
      blocker);
}

nlohmann::ordered_json to_json(const ApprovalPolicyDeleteBlocker& blocker) {
  const auto& b = std::get<policy_blocker::PendingRequests>(blocker);
  // Starts as an array so that an empty list is written as []. A default-constructed value would
  // stay null when the loop adds nothing.
  ordered_json ids = ordered_json::array();
  for (const auto& id : b.ids) ids.push_back(id.to_string());
  return ordered_json{{"kind", "pending_requests"}, {"count", b.count}, {"ids", std::move(ids)}};
}

}  // namespace quorvel
