// Numbers as targeting rules see them. Conditions compare texts, so a JSON number is first
// written as text, and ordering operators read texts back as numbers. Both directions follow
// one fixed grammar so that every evaluator of the same rules agrees, whatever its libraries
// or locale.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "core/json.hpp"

namespace quorvel::evaluation {

// Room for the longest text json_number_text writes.
using NumberTextBuffer = std::array<char, 40>;

// The text of a JSON number, written into `buffer`: integers as plain decimal digits with an
// optional minus sign; other numbers in the shortest digits that read back to the same double,
// in plain decimal notation from 1e-5 up to (not including) 1e16 in magnitude and for zero
// ("1.0", "1.5", "-0.00001", "1000000000000000.0"), else in exponent notation without a plus
// sign or padding ("1e16", "1.5e-7"). Nothing for a non-finite double, which no JSON text can
// carry. `value` must be a number.
std::optional<std::string_view> json_number_text(const json::Json& value,
                                                 NumberTextBuffer& buffer);

// A decimal text read as a double: an optional sign, then digits with an optional fraction and
// an optional exponent ("5", "5.", ".5", "1e3", "-2.5E-3"), or the words inf, infinity and nan
// in any letter case. Nothing else is admitted (no blanks, no hexadecimal, no digit groups);
// magnitudes beyond the double range read as infinity or zero.
std::optional<double> parse_decimal(std::string_view text);

}  // namespace quorvel::evaluation
