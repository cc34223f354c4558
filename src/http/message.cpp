/*
 * Stores header fields as finished "name: value" lines in one string and builds the common kinds
 * of answer. Slots locate each line by offset, names_ lets a lookup skip the scan, and unsendable_
 * counts the fields not known to be fit for sending. Fields added by handlers are checked on
 * entry, received ones only if they are written out. While the count is zero, append_sendable_to
 * copies the whole text at once. Every change to the fields has to keep text, slots, names and
 * count in step.
 */
#include "http/message.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/short_bytes.hpp"
#include "core/text.hpp"

namespace quorvel::http {
namespace {


// Copies `text` to `to`, which has room for it, and returns the end of the copy.
char* put_text(char* to, std::string_view text) {
  bytes::copy_short(to, text.data(), text.size());
  return to + text.size();
}

// A header name is a token; a value holds no CR, LF or NUL. Anything else in an answer could
// split it, so such fields are never written.
constexpr std::array<bool, 256> kTokenCharacters = [] {
  // Filled at compile time. Lookups cast to unsigned char first, because a negative char would
  // index before the table.
  std::array<bool, 256> table{};
  for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (const char c : std::string_view("!#$%&'*+-.^_`|~"))
    table[static_cast<unsigned char>(c)] = true;
  return table;
}();

bool is_token(std::string_view name) {
  // Needed on its own, since all_of holds for an empty range.
  if (name.empty()) return false;
  return std::ranges::all_of(
      name, [](char c) { return kTokenCharacters[static_cast<unsigned char>(c)]; });
}

// Eight bytes at a time: whether any byte of `word` is `byte`.
constexpr bool has_byte(std::uint64_t word, unsigned char byte) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  // The xor turns each matching byte into zero. Subtracting 1 from a zero byte borrows and sets
  // its high bit, while ~x rules out bytes that had that bit already. A borrow can also mark a
  // neighbouring byte, but only when a zero byte exists, so the yes or no is right although the
  // position may not be.
  const std::uint64_t x = word ^ (kOnes * byte);
  return ((x - kOnes) & ~x & kHighs) != 0;
}

bool is_safe_value(std::string_view value) {
  const char* bytes = value.data();
  std::size_t i = 0;
  // Whole words first, then the rest byte by byte: 20 bytes are two words and four single bytes. A
  // value under 8 bytes goes straight to the tail, and an empty one passes.
  for (; i + 8 <= value.size(); i += 8) {
    std::uint64_t word;
    // Copied with memcpy because the text need not be aligned for a 64-bit read.
    std::memcpy(&word, bytes + i, sizeof word);
    if (has_byte(word, '\r') || has_byte(word, '\n') || has_byte(word, '\0')) return false;
  }
  bool safe = true;
  for (; i < value.size(); ++i) safe &= bytes[i] != '\r' && bytes[i] != '\n' && bytes[i] != '\0';
  return safe;
}

// The fields whose values the server writes itself from the answer's framing.
bool is_framing_field(std::string_view name) {
  // The length picks the one candidate, so a name of any other length costs no comparison.
  switch (name.size()) {
    case 10:
      return text::iequals_ascii(name, "connection");
    case 14:
      return text::iequals_ascii(name, "content-length");
    case 17:
      return text::iequals_ascii(name, "transfer-encoding");
    default:
      return false;
  }
}

// The pieces of Response::pieces, handed out in order and given back one by one.
class HeldPieces final : public BodyStream {
 public:
  explicit HeldPieces(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}

  std::expected<std::optional<std::string>, std::string> next() override {
    // An empty optional marks the end, and further calls repeat it. An empty piece is handed out
    // as an empty string and does not end the stream.
    if (next_ == pieces_.size()) return std::nullopt;
    // The caller takes over the text and an empty string stays behind, so sent pieces are not held
    // until the stream ends.
    return std::exchange(pieces_[next_++], std::string());
  }

 private:
  std::vector<std::string> pieces_;
  std::size_t next_ = 0;
};

// Handlers may carry text that is not valid UTF-8 into an answer; it is replaced rather than
// allowed to throw on the way out.
template <class Json>
std::string compact(const Json& value) {
  // -1 keeps everything on one line, and false leaves non-ASCII characters as UTF-8 instead of
  // escaping them.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Room for the fields an ordinary answer or request carries (its type, the CORS and caching
// fields, a bearer token), taken at the first one: one allocation each instead of one per
// doubling.
constexpr std::size_t kUsualFieldCount = 8;
constexpr std::size_t kUsualTextBytes = 511;  // with the string's terminator, 512

constexpr std::string_view kJsonType = "application/json";
constexpr std::string_view kPlainType = "text/plain; charset=utf-8";

Headers content_type_field(std::string_view type) {
  Headers fields;
  fields.add("Content-Type", type);
  return fields;
}

// The Content-Type of nearly every answer, checked once.
void add_content_type(Headers& headers, std::string_view type) {
  // The static is built on first use, which the language makes thread-safe, and then only copied.
  // append does not look for an earlier Content-Type, so the headers passed in must not hold one;
  // the builders below pass those of a new Response.
  if (type == kJsonType) {
    static const Headers json = content_type_field(kJsonType);
    headers.append(json);
  } else if (type == kPlainType) {
    static const Headers plain = content_type_field(kPlainType);
    headers.append(plain);
  } else {
    headers.set("Content-Type", type);
  }
}

}  // namespace

// Whether text begins inside the buffer of text_, spare capacity and terminator included. Such a
// view would dangle or change once the buffer moves or is rewritten. The addresses are compared as
// integers because ordering pointers into unrelated objects gives no reliable result.
bool Headers::aliases(std::string_view text) const {
  if (text.empty() || text_.capacity() == 0) return false;
  const auto at = reinterpret_cast<std::uintptr_t>(text.data());
  const auto start = reinterpret_cast<std::uintptr_t>(text_.data());
  return at >= start && at < start + text_.capacity() + 1;
}

// Returns the first field of that name as a view into text_, valid only until the fields are next
// changed. The sizes are compared first, which spares most text comparisons.
std::optional<std::string_view> Headers::find(std::string_view name) const {
  for (const Slot& slot : slots_) {
    if (slot.name_size == name.size() && text::iequals_ascii(name_of(slot), name)) {
      return std::string_view(text_.data() + slot.value_at(), slot.value_size);
    }
  }
  return std::nullopt;
}

// Gives the index of the next match at or after from. To go on, pass the result plus one;
// slots_.size() means there is none left.
std::size_t Headers::next_named(std::string_view name, std::size_t from) const {
  for (; from < slots_.size(); ++from) {
    const Slot& slot = slots_[from];
    if (slot.name_size == name.size() && text::iequals_ascii(name_of(slot), name)) return from;
  }
  return from;
}

std::vector<std::string_view> Headers::find_all(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const Slot& slot : slots_) {
    if (slot.name_size == name.size() && text::iequals_ascii(name_of(slot), name)) {
      values.emplace_back(text_.data() + slot.value_at(), slot.value_size);
    }
  }
  return values;
}

// Writes one line at the end and records it. name and value must not point into text_, since the
// reserve may move it.
void Headers::append_line(std::string_view name, std::string_view value, Check check) {
  const std::size_t at = text_.size();
  // The 4 are the colon, the space, CR and LF: "ETag" with a value of 3 bytes takes 11.
  const std::size_t size = name.size() + value.size() + 4;
  if (text_.capacity() - at < size) text_.reserve(std::max(at + size, kUsualTextBytes));
  // Keeps the first at bytes and, unlike resize, does not zero the new ones. The callback must
  // fill them all and return the final size.
  text_.resize_and_overwrite(at + size, [&](char* out, std::size_t) {
    char* line = put_text(out + at, name);
    line[0] = ':';
    line[1] = ' ';
    line = put_text(line + 2, value);
    line[0] = '\r';
    line[1] = '\n';
    return at + size;
  });
  if (slots_.empty()) slots_.reserve(kUsualFieldCount);
  // An offset stays right when the string reallocates or the Headers are copied; a pointer would
  // not.
  slots_.push_back(Slot{.at = static_cast<std::uint32_t>(at),
                        .name_size = static_cast<std::uint32_t>(name.size()),
                        .value_size = static_cast<std::uint32_t>(value.size()),
                        .check = check});
  names_ |= name_bit(name);
  // The comparison adds 0 or 1. Unchecked counts as well, so one received field is enough to turn
  // off the copy in one go.
  unsendable_ += check != Check::Sendable;
}

namespace {
bool sendable(std::string_view name, std::string_view value) {
  return !is_framing_field(name) && is_token(name) && is_safe_value(value);
}
}  // namespace

// Appends even if the name is present already. A field that fails the check is still stored and
// can be found; it is only marked to be left out on sending.
void Headers::add(std::string_view name, std::string_view value) {
  if (aliases(name) || aliases(value)) {
    // From these very fields: copied first, since their text may move.
    const std::string own_name(name);
    const std::string own_value(value);
    // Ends after one round, as the copies lie outside text_.
    return add(own_name, own_value);
  }
  append_line(name, value, sendable(name, value) ? Check::Sendable : Check::Withheld);
}

// Puts off the check, as received fields are mostly read and not sent on. There is no alias test
// here, so the arguments must come from outside these fields.
void Headers::add_received(std::string_view name, std::string_view value) {
  append_line(name, value, Check::Unchecked);
}

void Headers::replace_value(std::size_t index, std::string_view value) {
  Slot& slot = slots_[index];
  const std::size_t old_size = slot.value_size;
  text_.replace(slot.value_at(), old_size, value);
  slot.value_size = static_cast<std::uint32_t>(value.size());
  for (std::size_t i = index + 1; i < slots_.size(); ++i) {
    // Later lines moved with the text: when a value shrinks from 10 to 4 bytes, a line at 100 is
    // now at 94. Adding before subtracting keeps the unsigned sum from wrapping.
    slots_[i].at = static_cast<std::uint32_t>(slots_[i].at + value.size() - old_size);
  }
  const Check check = sendable(name_of(slot), value) ? Check::Sendable : Check::Withheld;
  // Takes the old state out of the count before the new one goes in, so a field that stays
  // unsendable is counted once.
  unsendable_ -= slot.check != Check::Sendable;
  unsendable_ += check != Check::Sendable;
  slot.check = check;
}

void Headers::set(std::string_view name, std::string_view value) {
  if (aliases(name) || aliases(value)) {
    const std::string own_name(name);
    const std::string own_value(value);
    return set(own_name, own_value);
  }
  std::size_t first = slots_.size();
  // A negative answer spares the scan; a positive one still needs it to find the place.
  if (may_hold(name)) {
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      if (text::iequals_ascii(name_of(slots_[i]), name)) {
        first = i;
        break;
      }
    }
  }
  if (first == slots_.size()) {
    append_line(name, value, sendable(name, value) ? Check::Sendable : Check::Withheld);
    return;
  }
  replace_value(first, value);
  // Later duplicates go; the first keeps its place in the order.
  remove_after(first + 1, name);
}

void Headers::remove(std::string_view name) {
  if (!may_hold(name)) return;
  remove_after(0, name);
}

// Removes the fields of that name from index from onwards, itself included, closing the gaps in
// place. With lines of 20, 30 and 25 bytes, removing the second moves the third from 50 to 20 and
// leaves 45. kept and end never pass the line being read, so unread names are still intact.
void Headers::remove_after(std::size_t from, std::string_view name) {
  std::size_t kept = from;
  std::size_t end = from < slots_.size() ? slots_[from].at : text_.size();
  for (std::size_t i = from; i < slots_.size(); ++i) {
    Slot slot = slots_[i];
    if (text::iequals_ascii(name_of(slot), name)) {
      unsendable_ -= slot.check != Check::Sendable;
      continue;
    }
    // memmove, because a line may shift by less than its own length and overlap itself.
    if (slot.at != end) std::memmove(text_.data() + end, text_.data() + slot.at, slot.line_size());
    slot.at = static_cast<std::uint32_t>(end);
    end += slot.line_size();
    slots_[kept++] = slot;
  }
  if (kept == slots_.size()) return;
  slots_.resize(kept);
  text_.resize(end);
  // Rebuilt rather than cleared bit by bit: a field before from may have the removed name and
  // still needs its bit.
  names_ = 0;
  for (const Slot& slot : slots_) names_ |= name_bit(name_of(slot));
}

void Headers::append(const Headers& other) {
  if (&other == this) {
    // Copied first, because a vector may not insert a range of its own elements.
    const Headers copy = other;
    return append(copy);
  }
  if (other.slots_.empty()) return;
  const std::size_t base = text_.size();
  if (text_.capacity() - base < other.text_.size()) {
    text_.reserve(std::max(base + other.text_.size(), kUsualTextBytes));
  }
  text_.append(other.text_);
  if (slots_.capacity() - slots_.size() < other.slots_.size()) {
    slots_.reserve(std::max(slots_.size() + other.slots_.size(), kUsualFieldCount));
  }
  const std::size_t first = slots_.size();
  slots_.insert(slots_.end(), other.slots_.begin(), other.slots_.end());
  if (base > 0) {
    for (std::size_t i = first; i < slots_.size(); ++i) {
      // The copied offsets count from the start of the other text: with 40 bytes here before, its
      // line at 0 is now at 40.
      slots_[i].at = static_cast<std::uint32_t>(slots_[i].at + base);
    }
  }
  names_ |= other.names_;
  // The check results came along with the slots, so nothing is examined again.
  unsendable_ += other.unsendable_;
}

void Headers::clear() {
  text_.clear();
  slots_.clear();
  // Both describe the fields just dropped; a count left over would force the slow path for good.
  names_ = 0;
  unsendable_ = 0;
}

void Headers::append_sendable_to(std::string& out) const {
  if (unsendable_ == 0) {
    out.append(text_);
    return;
  }
  for (const Slot& slot : slots_) {
    // Unchecked fields are examined now, and again on each call, since this const method stores no
    // result. Withheld ones are left out silently.
    const bool goes = slot.check == Check::Sendable ||
                      (slot.check == Check::Unchecked &&
                       sendable(name_of(slot),
                                std::string_view(text_.data() + slot.value_at(), slot.value_size)));
    if (goes) out.append(text_.data() + slot.at, slot.line_size());
  }
}

// ordered_json writes its keys in the order they were inserted; the overload for plain json writes
// them sorted.
Response Response::json(unsigned status, const nlohmann::ordered_json& value) {
  Response response;
  response.status = status;
  add_content_type(response.headers, kJsonType);
  response.body = compact(value);
  return response;
}

Response Response::json(unsigned status, const nlohmann::json& value) {
  Response response;
  response.status = status;
  add_content_type(response.headers, kJsonType);
  response.body = compact(value);
  return response;
}

Response Response::text(unsigned status, std::string body, std::string_view content_type) {
  Response response;
  response.status = status;
  add_content_type(response.headers, content_type);
  response.body = std::move(body);
  return response;
}

Response Response::pieces(unsigned status, std::vector<std::string> pieces,
                          std::string_view content_type, std::size_t whole_bytes) {
  std::size_t total = 0;
  for (const auto& piece : pieces) total += piece.size();
  // Small answers are joined into one body, larger ones streamed: pieces of 300 and 200 bytes make
  // one body with a limit of 512, but a stream with 400. An empty list gives an empty body.
  if (total <= whole_bytes) {
    std::string body;
    body.reserve(total);
    for (const auto& piece : pieces) body += piece;
    return text(status, std::move(body), content_type);
  }
  Response response;
  response.status = status;
  add_content_type(response.headers, content_type);
  response.stream = std::make_shared<HeldPieces>(std::move(pieces));
  return response;
}

Response Response::empty(unsigned status) {
  Response response;
  response.status = status;
  return response;
}

}  // namespace quorvel::http
