// Where a numbered page of a listing starts, shared by the stores that list page by page.
#pragma once

#include <cstdint>

#include "core/error.hpp"

namespace quorvel::db {

// The offset of a page counted from 1; InvalidInput "Page number must be at least 1" for an
// earlier page. Computed in 64 bits, where no 32-bit page and size can overflow.
inline Result<std::int64_t> page_offset(std::int32_t page, std::int32_t page_size) {
  if (page < 1) return fail(ServiceError::invalid_input("Page number must be at least 1"));
  if (page_size <= 0) return std::int64_t{0};  // an empty page: only the count is asked for
  return (static_cast<std::int64_t>(page) - 1) * page_size;
}

}  // namespace quorvel::db
