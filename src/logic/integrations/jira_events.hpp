// Reading what Jira sends and names: the issue keys that deliveries, flag links and the flag
// list filter carry.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace quorvel::logic {

// The key trimmed of white space and upper-cased, when it then reads as a Jira issue key: a
// capital letter, one or more capitals, digits or underscores, a dash and an issue number
// without a leading zero ("PROJ-123"). Otherwise InvalidInput "externalKey must be a Jira issue
// key such as PROJ-123".
Result<std::string> validate_jira_issue_key(std::string_view text);

}  // namespace quorvel::logic
