// A PostgreSQL array literal made one element at a time, for lists so long that copying their
// elements into a vector first (as the list parameters of params.hpp do) would cost more than the
// literal itself. The elements are quoted as there, so no element text can change the array's
// shape.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::db {

class ArrayLiteral {
 public:
  void add(std::string_view item);
  // Unquoted, NULL is a NULL element; quoted, it would be the text "NULL".
  void add_null();
  template <class T>
  void add(const std::optional<T>& item) {
    if (item) {
      add(*item);
    } else {
      add_null();
    }
  }
  // Ends the literal, as a statement parameter (a Param of params.hpp); the builder is used up.
  std::optional<std::string> finish() &&;

 private:
  void separate();

  std::string text_ = "{";
};

}  // namespace quorvel::db
