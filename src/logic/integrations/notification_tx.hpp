// The start-up pass that moves channel secrets still kept in clear text in the settings (written
// by older versions) into the channel's sealed value.
#pragma once

#include <string>
#include <vector>

#include "core/error.hpp"
#include "crypto/secret_box.hpp"
#include "database/executor.hpp"

namespace quorvel::logic {

// Channel names, in channel order.
struct ChannelSealingPass {
  std::vector<std::string> sealed;
  std::vector<std::string> left_in_clear;  // no key, or a sealed value that cannot be opened
  std::vector<std::string> unreadable;
};

// Locks every channel row on `tx` until the caller's transaction ends; a failure leaves the
// caller to drop the transaction. `key` null: nothing can be sealed, clear values stay.
Result<ChannelSealingPass> seal_channel_secrets_at_startup(db::Executor& tx,
                                                           const crypto::EncryptionKey* key);

}  // namespace quorvel::logic
