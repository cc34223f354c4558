#include "http/message.hpp"

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

namespace quorvel::http {
namespace {

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The pieces of Response::pieces, handed out in order and given back one by one.
class HeldPieces final : public BodyStream {
 public:
  explicit HeldPieces(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}

  std::expected<std::optional<std::string>, std::string> next() override {
    if (next_ == pieces_.size()) return std::nullopt;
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
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Room for the fields an ordinary answer or request carries (its type, the CORS and caching
// fields), taken at the first one: one allocation instead of one per doubling.
constexpr std::size_t kUsualFieldCount = 8;

}  // namespace

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [field, value] : fields_) {
    if (same_name(field, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const auto& [field, value] : fields_) {
    if (same_name(field, name)) values.emplace_back(value);
  }
  return values;
}

void Headers::set(std::string_view name, std::string value) {
  auto first = std::find_if(fields_.begin(), fields_.end(),
                            [&](const auto& field) { return same_name(field.first, name); });
  if (first == fields_.end()) {
    if (fields_.empty()) fields_.reserve(kUsualFieldCount);
    fields_.emplace_back(std::string(name), std::move(value));
    return;
  }
  first->second = std::move(value);
  // Later duplicates go; the first keeps its place in the order.
  fields_.erase(std::remove_if(std::next(first), fields_.end(),
                               [&](const auto& field) { return same_name(field.first, name); }),
                fields_.end());
}

void Headers::add(std::string_view name, std::string value) {
  if (fields_.empty()) fields_.reserve(kUsualFieldCount);
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const auto& field) { return same_name(field.first, name); }),
                fields_.end());
}

Response Response::json(unsigned status, const nlohmann::ordered_json& value) {
  Response response;
  response.status = status;
  response.headers.set("Content-Type", "application/json");
  response.body = compact(value);
  return response;
}

Response Response::json(unsigned status, const nlohmann::json& value) {
  Response response;
  response.status = status;
  response.headers.set("Content-Type", "application/json");
  response.body = compact(value);
  return response;
}

Response Response::text(unsigned status, std::string body, std::string content_type) {
  Response response;
  response.status = status;
  response.headers.set("Content-Type", std::move(content_type));
  response.body = std::move(body);
  return response;
}

Response Response::pieces(unsigned status, std::vector<std::string> pieces,
                          std::string content_type, std::size_t whole_bytes) {
  std::size_t total = 0;
  for (const auto& piece : pieces) total += piece.size();
  if (total <= whole_bytes) {
    std::string body;
    body.reserve(total);
    for (const auto& piece : pieces) body += piece;
    return text(status, std::move(body), std::move(content_type));
  }
  Response response;
  response.status = status;
  response.headers.set("Content-Type", std::move(content_type));
  response.stream = std::make_shared<HeldPieces>(std::move(pieces));
  return response;
}

Response Response::empty(unsigned status) {
  Response response;
  response.status = status;
  return response;
}

}  // namespace quorvel::http
