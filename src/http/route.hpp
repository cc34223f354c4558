// Routes, handlers and the per-request context of the HTTP frame.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "http/message.hpp"
#include "http/error.hpp"

namespace quorvel::app {
struct AppState;  // the shared application data, built once at start-up
}

namespace quorvel::http {

using HandlerResult = std::expected<Response, ApiError>;

// The values attached to one request, one per type. A request holds one or two of them (the
// caller record), so they sit in a short list keyed by an address unique to each type, which
// costs no comparison of type names, and live in a small buffer inside the context, which
// costs no heap allocation; a value too large for what is left of the buffer goes to the heap.
class Extensions {
 public:
  static constexpr std::size_t kInlineBytes = 512;

  Extensions() = default;
  Extensions(const Extensions&) = delete;
  Extensions& operator=(const Extensions&) = delete;
  ~Extensions() {
    while (head_ != nullptr) {
      Node* next = head_->next;
      head_->destroy(head_);
      head_ = next;
    }
  }

  template <class T>
  void set(T value) {
    if (T* kept = find_mutable<T>()) {
      *kept = std::move(value);
      return;
    }
    Node* node = nullptr;
    if (void* place = take_inline(sizeof(Holder<T>), alignof(Holder<T>))) {
      node = ::new (place) Holder<T>(std::move(value), &destroy_inline<T>);
    } else {
      node = new Holder<T>(std::move(value), &destroy_allocated<T>);
    }
    node->next = head_;
    head_ = node;
  }

  template <class T>
  const T* find() const {
    for (const Node* node = head_; node != nullptr; node = node->next) {
      if (node->key == key_of<T>()) return &static_cast<const Holder<T>*>(node)->value;
    }
    return nullptr;
  }

  template <class T>
  static constexpr bool fits_inline() {
    return sizeof(Holder<T>) <= kInlineBytes && alignof(Holder<T>) <= alignof(std::max_align_t);
  }

 private:
  struct Node {
    const void* key;
    Node* next = nullptr;
    void (*destroy)(Node*) noexcept;
  };
  template <class T>
  struct Holder : Node {
    Holder(T&& kept, void (*destroyer)(Node*) noexcept)
        : Node{key_of<T>(), nullptr, destroyer}, value(std::move(kept)) {}
    T value;
  };
  template <class T>
  struct Key {
    static constexpr char id = 0;
  };

  template <class T>
  static constexpr const void* key_of() {
    return &Key<std::remove_cvref_t<T>>::id;
  }
  template <class T>
  static void destroy_inline(Node* node) noexcept {
    static_cast<Holder<T>*>(node)->~Holder<T>();
  }
  template <class T>
  static void destroy_allocated(Node* node) noexcept {
    delete static_cast<Holder<T>*>(node);
  }

  template <class T>
  T* find_mutable() {
    return const_cast<T*>(std::as_const(*this).find<T>());
  }

  void* take_inline(std::size_t size, std::size_t align) {
    if (align > alignof(std::max_align_t)) return nullptr;
    const std::size_t start = (used_ + align - 1) / align * align;
    if (start + size > kInlineBytes) return nullptr;
    used_ = start + size;
    return buffer_ + start;
  }

  alignas(std::max_align_t) std::byte buffer_[kInlineBytes];
  std::size_t used_ = 0;
  Node* head_ = nullptr;
};

// Everything a handler or middleware layer may read or attach while one request is served.
class RequestContext {
 public:
  RequestContext(Request& request, const app::AppState& app) : request_(request), app_(app) {}

  Request& request() { return request_; }
  const Request& request() const { return request_; }
  const app::AppState& app() const { return app_; }

  // Path parameters of the matched route, by the names of its pattern, percent-decoded.
  const std::map<std::string, std::string, std::less<>>& params() const { return params_; }
  std::optional<std::string_view> param(std::string_view name) const {
    auto it = params_.find(name);
    if (it == params_.end()) return std::nullopt;
    return it->second;
  }
  void set_params(std::map<std::string, std::string, std::less<>> params) {
    params_ = std::move(params);
  }

  // Values that a layer attaches for the layers and handler inside it (the authenticated
  // caller, for one), one per type; setting a type again replaces its value.
  template <class T>
  void set_extension(T value) {
    extensions_.set(std::move(value));
  }
  template <class T>
  const T* find_extension() const {
    return extensions_.find<T>();
  }

  // Whether a value of T, attached first, is kept inside the context without a heap allocation
  // (the guards assert it of the caller records they attach to every guarded request).
  template <class T>
  static constexpr bool keeps_extension_inline() {
    return Extensions::fits_inline<T>();
  }

 private:
  Request& request_;
  const app::AppState& app_;
  std::map<std::string, std::string, std::less<>> params_;
  Extensions extensions_;
};

using Handler = std::function<HandlerResult(RequestContext&)>;

// Decides on the request head alone, before the body is read, whether the route may take the
// request: a limiter whose quota is spent refuses at once, without reading a body it would throw
// away. Runs on an I/O thread, so it must never block; it charges nothing, which stays the
// handler's.
using Admission =
    std::function<std::expected<void, ApiError>(const Request&, const app::AppState&)>;

// The inner part of the chain as seen by a middleware layer.
using Next = std::function<HandlerResult(RequestContext&)>;
using Middleware = std::function<HandlerResult(RequestContext&, const Next&)>;

// The JSON body limit that applies where a route sets none.
inline constexpr std::size_t kDefaultBodyLimit = 2 * 1024 * 1024;
// The body limit of routes whose bodies are small by nature (sign-in, tokens, passwords, new
// accounts): most of them answer callers who have not signed in, who must not make the server
// read and parse megabytes.
inline constexpr std::size_t kSmallBodyLimit = 16 * 1024;

struct Route {
  std::string method;     // GET, POST, PUT, PATCH or DELETE
  std::string pattern;    // e.g. "/api/v1/environments/{id}"
  std::string operation;  // e.g. "get_environment"; names the route in the API document
  Handler handler;
  std::size_t body_limit = kDefaultBodyLimit;
  // The handler reads the body as it was sent: the frame undoes no Content-Encoding and does
  // not answer a body over `body_limit` itself. Such a body is not kept; the request is marked
  // (Request::body_over_limit) and the handler answers it in its own words, after its own
  // earlier checks.
  bool takes_raw_body = false;
  // Runs on the I/O thread; only for handlers that never block (no database, no files).
  bool runs_inline = false;
  // Tried on the I/O thread first, the guards included, and run on the blocking pool when the
  // attempt needs something that is not in memory (core/inline_attempt.hpp): for the hot routes
  // whose answers normally come from memory, where the hand-over to the pool and back would cost
  // more than the answer.
  bool tries_inline = false;
  // Optional: consulted once the head is read; its refusal is the answer.
  Admission admission;
};

}  // namespace quorvel::http
