// The request and response of the HTTP frame. Handlers and middleware see only these types;
// the server translates them from and to the wire, so nothing outside src/http includes Beast.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::http {

class WebSocketAcceptor;  // http/websocket.hpp

// Header fields in arrival order; names compare case-insensitively (ASCII).
//
// The fields are kept as an answer's head carries them, "Name: value\r\n" one after the other in
// one text, with the place and sizes of each beside it: a field costs no allocation of its own,
// and the head of an answer is written with one copy (append_sendable_to). Each field is checked
// once, when it is added, for whether it may go out in a head; the fields received with a
// request (add_received) are checked only if they are ever written.
//
// A view that get() or fields() returns stays valid until the fields are next changed.
class Headers {
 public:
  // One field as fields() hands it out.
  using Field = std::pair<std::string_view, std::string_view>;

  // The fields in order, as (name, value) views.
  class FieldRange {
   public:
    class iterator {
     public:
      using value_type = Field;
      using difference_type = std::ptrdiff_t;
      iterator() = default;
      Field operator*() const { return owner_->field_at(index_); }
      iterator& operator++() {
        ++index_;
        return *this;
      }
      iterator operator++(int) {
        auto before = *this;
        ++index_;
        return before;
      }
      bool operator==(const iterator&) const = default;

     private:
      friend class FieldRange;
      iterator(const Headers* owner, std::size_t index) : owner_(owner), index_(index) {}
      const Headers* owner_ = nullptr;
      std::size_t index_ = 0;
    };

    iterator begin() const { return {owner_, 0}; }
    iterator end() const { return {owner_, size()}; }
    std::size_t size() const { return owner_->slots_.size(); }
    bool empty() const { return owner_->slots_.empty(); }
    Field front() const { return owner_->field_at(0); }
    Field back() const { return owner_->field_at(size() - 1); }
    Field operator[](std::size_t index) const { return owner_->field_at(index); }

   private:
    friend class Headers;
    explicit FieldRange(const Headers* owner) : owner_(owner) {}
    const Headers* owner_;
  };

  // The first value of `name`, if any.
  // Inline, so that a literal name's bit is known while compiling and a name that is absent,
  // which most lookups ask for, costs a test of one bit.
  [[gnu::always_inline]] std::optional<std::string_view> get(std::string_view name) const {
    if (!may_hold(name)) return std::nullopt;
    return find(name);
  }
  // Every value of `name`, in order (a header may be sent on several lines).
  [[gnu::always_inline]] std::vector<std::string_view> get_all(std::string_view name) const {
    if (!may_hold(name)) return {};
    return find_all(name);
  }
  [[gnu::always_inline]] bool contains(std::string_view name) const {
    return get(name).has_value();
  }
  // Calls `visit(value)` for every value of `name` in order until it answers false, without
  // making a list: for the fields a request must not carry twice with different values, which
  // nearly every request carries once or not at all.
  template <class Visit>
  [[gnu::always_inline]] void each_value(std::string_view name, Visit visit) const {
    if (!may_hold(name)) return;
    for (std::size_t at = next_named(name, 0); at < slots_.size(); at = next_named(name, at + 1)) {
      if (!visit(field_at(at).second)) return;
    }
  }

  // Replaces every value of `name` by one.
  void set(std::string_view name, std::string_view value);
  // Adds one more value of `name`.
  void add(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  // Adds every field of `other` at the end, in its order: fields fixed when the program starts
  // (the CORS layer's, the usual content types) are checked once and then appended with one
  // copy.
  void append(const Headers& other);

  // A field of a request as the parser read it: never checked unless it is written in a head.
  void add_received(std::string_view name, std::string_view value);
  // No fields; the memory stays for the next request of a connection.
  void clear();
  // The memory the fields hold, for a connection deciding whether to keep it.
  std::size_t capacity_bytes() const { return text_.capacity(); }

  FieldRange fields() const { return FieldRange(this); }

  // The fields as the head of an answer carries them, "Name: value\r\n" each, in order, without
  // those that must not go out: the framing fields (Content-Length, Transfer-Encoding,
  // Connection: the server's own), names that are not tokens and values holding CR, LF or NUL,
  // any of which could split the answer.
  void append_sendable_to(std::string& out) const;
  // The most that append_sendable_to writes.
  std::size_t wire_size() const { return text_.size(); }

 private:
  enum class Check : std::uint8_t {
    Sendable,
    Withheld,   // framing, or not safe to send
    Unchecked,  // received; judged only if written
  };
  struct Slot {
    std::uint32_t at;  // where the field's line starts in text_
    std::uint32_t name_size;
    std::uint32_t value_size;
    Check check;
    std::size_t value_at() const { return at + name_size + 2; }
    std::size_t line_size() const { return std::size_t(name_size) + value_size + 4; }
  };

  Field field_at(std::size_t index) const {
    const Slot& slot = slots_[index];
    return {std::string_view(text_.data() + slot.at, slot.name_size),
            std::string_view(text_.data() + slot.value_at(), slot.value_size)};
  }
  std::string_view name_of(const Slot& slot) const {
    return std::string_view(text_.data() + slot.at, slot.name_size);
  }
  // The bit of `name` in names_: from its length and its first and last bytes, folded to lower
  // case (names that share a prefix, "Access-Control-" or "Content-", differ at the end), so that
  // names that compare equal have the same bit. Worked out while compiling for a literal name.
  [[gnu::always_inline]] static constexpr std::uint64_t name_bit(std::string_view name) {
    if (name.empty()) return 1;
    const std::uint64_t key = name.size() |
                              std::uint64_t(static_cast<unsigned char>(name.front()) | 0x20U) << 8 |
                              std::uint64_t(static_cast<unsigned char>(name.back()) | 0x20U) << 16;
    return std::uint64_t{1} << ((key * 0x9E3779B97F4A7C15ULL) >> 58);
  }
  [[gnu::always_inline]] bool may_hold(std::string_view name) const {
    return (names_ & name_bit(name)) != 0;
  }
  std::optional<std::string_view> find(std::string_view name) const;
  // The index of the first field named `name` from `from` on; the count of fields when none is.
  std::size_t next_named(std::string_view name, std::size_t from) const;
  std::vector<std::string_view> find_all(std::string_view name) const;
  bool aliases(std::string_view text) const;
  void append_line(std::string_view name, std::string_view value, Check check);
  void replace_value(std::size_t index, std::string_view value);
  // Removes the fields named `name` from the index `from` on.
  void remove_after(std::size_t from, std::string_view name);

  std::string text_;
  std::vector<Slot> slots_;
  // A bit per name seen (name_bit): a name whose bit is clear is surely absent, which is what
  // most lookups find, so they are answered without comparing any name.
  std::uint64_t names_ = 0;
  // Fields that are not Sendable.
  std::uint32_t unsendable_ = 0;
};

// The credential that the fields of one name present, each value read by a surface's own rule
// (which answers the credential a value carries, or nothing). A request must present one
// credential: were the fields to carry different ones, a proxy or limiter in front that reads
// another field than the server would meter or block some other credential than the one served.
struct PresentedCredential {
  std::optional<std::string_view> value;  // the one every field carries; nothing when none does
  // Two fields carry different credentials, or one carries one and another none.
  bool conflicting = false;
};

template <class Read>
PresentedCredential presented_credential(const Headers& headers, std::string_view name, Read read) {
  PresentedCredential presented;
  bool first = true;
  headers.each_value(name, [&](std::string_view field) {
    const std::optional<std::string_view> carried = read(field);
    if (first) {
      first = false;
      presented.value = carried;
      return true;
    }
    // Both texts are the caller's own: comparing them tells nothing of a stored secret.
    if (carried == presented.value) return true;
    presented = PresentedCredential{.value = std::nullopt, .conflicting = true};
    return false;
  });
  return presented;
}

struct Request {
  std::string method;  // as sent: "GET", "POST", ... or an extension method
  std::string target;  // the request-target exactly as sent
  // The target's path in canonical form (http/router.hpp): percent-decoded once per segment,
  // with "%" and "/" inside a segment kept as "%25" and "%2F", so that every layer and the
  // router split it into the same segments. The raw form stays in `target`.
  std::string path;
  std::string query;  // the target's query without "?"; empty when absent
  Headers headers;
  std::string body;  // after content decoding (gzip, deflate, br, zstd)
  // For a route that takes its body raw (Route::takes_raw_body): the body passed the route's
  // limit and `body` is empty.
  bool body_over_limit = false;

  // The TCP peer; absent when the transport has none (in-process tests may leave it empty).
  std::optional<std::string> peer_address;  // textual IP, without port
  std::uint16_t peer_port = 0;
};

// A file streamed as the response body (static files); the server reads it while writing.
struct FileBody {
  std::string path;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// A body produced piece by piece while it is sent, of a length nobody knows in advance (large
// exports). The server pulls one piece at a time: next() runs on the blocking pool, never twice
// at once, and the server writes the piece before it asks for the next one, so no more than one
// piece is held at a time. The stream is destroyed when the answer is complete, fails, or its
// connection goes away, whichever comes first; its destructor is where a producer gives back
// what it holds.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // The next piece (an empty one is skipped), or nothing at the end of the body. An error ends
  // the transfer at once without a proper end of body, so that the client sees it cut short;
  // the text is logged.
  virtual std::expected<std::optional<std::string>, std::string> next() = 0;
};

struct Response {
  unsigned status = 200;
  // The status line's reason phrase; empty, or not visible ASCII (space and tab allowed): the
  // standard phrase of `status`.
  std::string reason;
  Headers headers;
  std::string body;
  std::optional<FileBody> file;  // when set, sent instead of `body`
  // When set, sent instead of `body` and `file`: chunked under HTTP/1.1; under HTTP/1.0 the end
  // of the connection ends the body.
  std::shared_ptr<BodyStream> stream;
  // When set with the status 101, the connection becomes a WebSocket handed to this acceptor
  // (http/websocket.hpp); nothing else of the answer but its header fields is sent.
  std::shared_ptr<WebSocketAcceptor> websocket;

  static Response json(unsigned status, const nlohmann::ordered_json& value);
  static Response json(unsigned status, const nlohmann::json& value);
  static Response text(unsigned status, std::string body,
                       std::string_view content_type = "text/plain; charset=utf-8");
  // A body written ahead as pieces that joined are the body. Pieces adding up to at most
  // `whole_bytes` go out as one body with its length; more are streamed one piece after the
  // other, each dropped once it is written, so that what the answer holds shrinks as it goes.
  static Response pieces(unsigned status, std::vector<std::string> pieces,
                         std::string_view content_type, std::size_t whole_bytes);
  static Response empty(unsigned status);
};

}  // namespace quorvel::http
