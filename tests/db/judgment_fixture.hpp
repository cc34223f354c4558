// The AI judgments as the services see them, over the test database: an engine with the
// approval-risk and justification tasks over its own stores, the judgment service over it,
// the team switches set by statement, and the stored judgment rows read back.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "database/governance/approval.hpp"
#include "database/integrations/ai_judgment.hpp"
#include "database/integrations/team_ai_settings.hpp"
#include "db/feature_fixture.hpp"
#include "logic/judgment/approval_risk.hpp"
#include "logic/judgment/judgment_service.hpp"
#include "logic/judgment/justification.hpp"

namespace quorvel::testing {

// A client that never reaches a service: every question fails as not configured.
class UnansweredTessaron final : public logic::judgment::TessaronClient {
 public:
  logic::judgment::TessaronResult call_tessaron(
      logic::judgment::Json /*state*/, logic::judgment::Questions /*questions*/) const override {
    return std::unexpected(logic::judgment::TessaronError{
        .kind = logic::judgment::TessaronError::Kind::NotConfigured});
  }
  std::string model() const override { return "test-model"; }
};

// The engine with both tasks registered, as start-up wires them.
inline std::shared_ptr<logic::judgment::JudgmentEngine> make_judgment_engine(
    const std::shared_ptr<db::Pool>& pool,
    std::shared_ptr<const logic::judgment::TessaronClient> client =
        std::make_shared<UnansweredTessaron>()) {
  auto engine = std::make_shared<logic::judgment::JudgmentEngine>(
      std::move(client), std::make_unique<db::AiJudgmentRepository>(pool),
      std::make_unique<db::TeamAiSettingsRepository>(pool));
  logic::judgment::register_change_judgment_tasks(*engine, pool);
  return engine;
}

// A finished judgment of `kind` about the subject, as the runner hands it to the task.
inline db::AiJudgmentRow done_judgment(std::string kind, std::string subject_type,
                                       const Uuid& subject,
                                       std::optional<logic::judgment::Json> derived,
                                       std::optional<std::string> model) {
  db::AiJudgmentRow row;
  row.id = Uuid::v4();
  row.subject_type = std::move(subject_type);
  row.subject_id = subject;
  row.kind = std::move(kind);
  row.status = "done";
  row.model = std::move(model);
  row.derived = std::move(derived);
  return row;
}

// Sets the team's four switches, all off but those named.
inline void set_team_ai_switches(db::Pool& pool, const Uuid& team_id, db::TeamAiSwitches switches) {
  auto written = pool.exec(
      "INSERT INTO team_ai_settings (team_id, approval_risk, justification_check, flag_kind, "
      "nl_search) VALUES ($1, $2, $3, $4, $5) ON CONFLICT (team_id) DO UPDATE SET "
      "approval_risk = $2, justification_check = $3, flag_kind = $4, nl_search = $5",
      team_id, switches.approval_risk, switches.justification_check, switches.flag_kind,
      switches.nl_search);
  ASSERT_TRUE(written) << written.error().debug();
}

// The stored judgment of the subject of that kind, waited for until `ready` holds (at most 10
// seconds); the last row read (or none) when it never does.
template <class Ready>
std::optional<db::AiJudgmentRow> wait_for_judgment(const db::AiJudgmentRepository& judgments,
                                                   std::string_view subject_type,
                                                   const Uuid& subject_id, std::string_view kind,
                                                   Ready&& ready) {
  std::optional<db::AiJudgmentRow> last;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  do {
    auto row = judgments.find_for_subject(subject_type, subject_id, kind);
    if (row && *row) {
      last = **row;
      if (ready(*last)) return last;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return last;
}

}  // namespace quorvel::testing
