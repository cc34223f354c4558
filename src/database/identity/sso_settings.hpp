// The SSO settings (table `sso_settings`): one system-wide row whose `enforce_sso` switch says
// whether people must sign in through single sign-on.
#pragma once

#include <memory>

#include "core/error.hpp"
#include "database/executor.hpp"

namespace quorvel::db {

class Pool;

// The switch as stored; a missing row reads as off.
Result<bool> read_enforce_sso(Executor& executor);

class SsoSettingsRepository {
 public:
  explicit SsoSettingsRepository(std::shared_ptr<Pool> pool);

  Result<bool> get_enforce_sso() const;

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace quorvel::db
