// JSON text read once into the places of its values, so that parts of it can be found, compared
// and written out without a tree being built of it; and the stored JSON value that keeps such a
// text beside the tree it stands for, building the tree only for the readers that ask for one.
//
// A text is read only where nlohmann's parser would read it into the same values: text that
// parser refuses is refused, and so is the little it takes that is not worth reading here
// (duplicate keys, numbers too small for a double, a byte-order mark), which is then left to
// the tree. Whatever is written from a document is byte for byte what the compact dump of the
// text's tree gives.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::json {

class Writer;

class TextDocument {
 public:
  enum class Kind : std::uint8_t { Null, Boolean, Integer, Unsigned, Float, String, Array, Object };

  // A value of the document; the whole text is value 0.
  using Node = std::uint32_t;

  // None when the text is not JSON, or not a text read here (see above).
  static std::optional<TextDocument> read(std::string text);
  // The compact dump of `tree`, read back. Strings that are not UTF-8 are read as the dump
  // replaced them.
  static TextDocument of(const nlohmann::json& tree);

  const std::string& text() const { return text_; }
  static constexpr Node root() { return 0; }

  Kind kind(Node node) const { return values_[node].kind; }
  bool is_object(Node node) const { return kind(node) == Kind::Object; }
  bool is_array(Node node) const { return kind(node) == Kind::Array; }
  bool is_string(Node node) const { return kind(node) == Kind::String; }
  // The value's text as it stands in the document, white space inside it included.
  std::string_view source(Node node) const;

  // Members of an object, in byte order of their keys (the order of the tree's members), or
  // elements of an array; none for anything else.
  std::size_t size(Node node) const { return values_[node].count; }
  Node child(Node container, std::size_t index) const {
    return children_[values_[container].first + index];
  }
  // The key of an object's member, unescaped.
  std::string_view key(Node member) const;
  // The member of `object` under `key`; none when absent or when `object` is no object.
  std::optional<Node> find(Node object, std::string_view key) const;

  // A string value unescaped.
  std::string string(Node node) const;
  // The value as the tree the parser would build of its text.
  nlohmann::json tree(Node node) const;
  // The value as the compact dump of its tree writes it.
  void write(std::string& out, Node node) const;

 private:
  struct Value {
    Kind kind = Kind::Null;
    // A string holding escapes, or a member whose key holds them (its key is then kept
    // unescaped in `keys_`).
    bool escaped = false;
    bool key_escaped = false;
    std::uint32_t begin = 0;
    std::uint32_t length = 0;
    // Containers: where their members or elements start in `children_`, and how many.
    std::uint32_t first = 0;
    std::uint32_t count = 0;
    // Members: the key between its quotes in the text, or unescaped in `keys_`.
    std::uint32_t key_begin = 0;
    std::uint32_t key_length = 0;
  };
  class Reader;
  friend class StoredJson;

  TextDocument() = default;
  void write_key(std::string& out, const Value& member) const;

  std::string text_;
  std::vector<Value> values_;
  std::vector<Node> children_;
  std::string keys_;
};

// A JSON value as a column holds it. One read from a column keeps the text and builds its tree
// when a reader first asks for it; one made in code keeps its tree and writes its document when
// first asked for that. Copies share both; reading from several threads at once is safe.
class StoredJson {
 public:
  StoredJson();  // JSON null
  // Implicit, and from braces as a tree is, since records are built from trees.
  StoredJson(nlohmann::json tree);                     // NOLINT(google-explicit-constructor)
  StoredJson(nlohmann::json::initializer_list_t init)  // NOLINT(google-explicit-constructor)
      : StoredJson(nlohmann::json(init)) {}

  // Throws what nlohmann's parser throws for text it refuses.
  static StoredJson read(std::string text);

  const nlohmann::json& tree() const;
  const TextDocument& document() const;

  friend bool operator==(const StoredJson& a, const StoredJson& b) { return a.tree() == b.tree(); }

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quorvel::json
