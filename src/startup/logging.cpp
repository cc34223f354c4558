/*
 * Turns the YAML logging file into levels and sinks, puts them in force and can re-read the file
 * while the server runs. The text is read whole, checked into plain specs, and only then are sinks
 * opened and handed to log::configure(), so a file that fails on the way leaves the current set-up
 * in force. Problems travel as exceptions inside the parser and leave build() as one line of text.
 * A handle remembers the text it applied last, and its optional thread compares the file with it
 * once a period. The process keeps one such handle behind a mutex, replaced by init_logging() and
 * released by stop_logging().
 */
#include "startup/logging.hpp"

#include <fcntl.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>
#include <vector>

#include "core/log.hpp"

namespace quorvel::startup {
namespace {

// The limit on the logging file itself, not on the logs: read_file() accepts exactly 1048576 bytes
// and refuses one more.
constexpr std::size_t kMaxFileBytes = 1024 * 1024;
constexpr std::uint64_t kMaxRolledFiles = 200000;  // spdlog refuses more
// 31622400 seconds. The bound also keeps the later cast from unsigned to signed seconds within
// range.
constexpr std::int64_t kMaxRefreshSeconds = 366LL * 24 * 3600;

// The first problem met in the file. The parser below throws it and load() turns it into the
// returned error: yaml-cpp throws on its own anyway, and passing a value up through every
// nested helper would bury the checks themselves.
struct Problem {
  std::string text;
  int line = -1;  // 0-based as yaml-cpp counts; -1 when no place in the file applies
};

// An undefined node has no place in the file. The problem then carries -1, and build() leaves the
// line number out of its message.
[[noreturn]] void fail(const YAML::Node& at, std::string text) {
  throw Problem{std::move(text), at.IsDefined() ? at.Mark().line : -1};
}

std::string lowercase(std::string_view text) {
  std::string out(text);
  // std::tolower is undefined for negative values, which the bytes of non-ASCII text would be
  // where char is signed; hence the cast to unsigned char first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Strips spaces and tabs only; a line break stays and makes the value fail its check. The result
// points into the caller's text and must not outlive it.
std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// ---------------------------------------------------------------------------------------------
// Reading the mappings

using Entries = std::vector<std::pair<std::string, YAML::Node>>;

// The entries of a mapping in file order. yaml-cpp keeps a repeated key as a second entry and
// would silently use one of them; a repeated key is a mistake worth naming.
Entries entries_of(const YAML::Node& node, const std::string& what) {
  // A key written without a value, such as a bare "loggers:", is a null node and not a mapping, so
  // it is refused here rather than read as empty.
  if (!node.IsMap()) fail(node, fmt::format("{} must be a mapping", what));
  Entries entries;
  std::set<std::string, std::less<>> seen;
  for (const auto& entry : node) {
    if (!entry.first.IsScalar())
      fail(entry.first, fmt::format("{}: keys must be plain text", what));
    const std::string& key = entry.first.Scalar();
    // insert() reports false for a key already seen, so the message points at the second
    // occurrence, the one to remove.
    if (!seen.insert(key).second) {
      fail(entry.first, fmt::format("{}: key '{}' appears twice", what, key));
    }
    entries.emplace_back(key, entry.second);
  }
  return entries;
}

// A mapping with a fixed set of keys.
class Section {
 public:
  // Refuses keys outside the given set, so a misspelt key is reported instead of being ignored.
  // entries_ is built from what_, which therefore has to be declared before it. The list of keys
  // is used only during construction and is not kept.
  Section(const YAML::Node& node, std::string what, std::initializer_list<std::string_view> keys)
      : node_(node), what_(std::move(what)), entries_(entries_of(node, what_)) {
    for (const auto& [key, value] : entries_) {
      if (std::ranges::find(keys, key) == keys.end()) {
        fail(value, fmt::format("{}: unknown key '{}'", what_, key));
      }
    }
  }

  const std::string& what() const { return what_; }

  // Null means the key is absent; a key present without a value gives a null YAML node instead.
  // The pointer leads into entries_ and is valid only while this section lives.
  const YAML::Node* find(std::string_view key) const {
    for (const auto& [name, value] : entries_) {
      if (name == key) return &value;
    }
    return nullptr;
  }

  const YAML::Node& require(std::string_view key) const {
    if (const auto* value = find(key)) return *value;
    // A missing key has no line of its own, so the message points at the mapping that should
    // contain it.
    fail(node_, fmt::format("{}: missing '{}'", what_, key));
  }

  std::string text(std::string_view key) const { return text_of(require(key), key); }

  std::optional<std::string> optional_text(std::string_view key) const {
    if (const auto* value = find(key)) return text_of(*value, key);
    return std::nullopt;
  }

 private:
  // A list, a mapping or a key without a value is refused. The text comes back as written, so
  // numbers and words are alike here and each caller checks the content.
  std::string text_of(const YAML::Node& value, std::string_view key) const {
    if (!value.IsScalar()) fail(value, fmt::format("{}: '{}' must be a single value", what_, key));
    return value.Scalar();
  }

  YAML::Node node_;
  std::string what_;
  Entries entries_;
};

// ---------------------------------------------------------------------------------------------
// Values

spdlog::level::level_enum parse_level(const Section& section) {
  const std::string text = section.text("level");
  static constexpr std::pair<std::string_view, spdlog::level::level_enum> kLevels[] = {
      {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug},
      {"info", spdlog::level::info},   {"warn", spdlog::level::warn},
      {"error", spdlog::level::err},   {"off", spdlog::level::off},
  };
  // Blanks and letter case do not matter: a quoted " WARN " is looked up as "warn". The original
  // text is kept for the error message.
  const std::string wanted = lowercase(trim_blanks(text));
  for (const auto& [name, level] : kLevels) {
    if (name == wanted) return level;
  }
  fail(section.require("level"),
       fmt::format("{}: unknown level '{}' (expected trace, debug, info, warn, error or off)",
                   section.what(), text));
}

// "<whole number> <unit>" where the unit is looked up in `units`; a bare number takes the
// unit named by the empty string. Nothing when the text does not have that shape or the
// result does not fit.
std::optional<std::uint64_t> parse_quantity(
    std::string_view text,
    std::initializer_list<std::pair<std::string_view, std::uint64_t>> units) {
  // For "10 MB" the number is 10 and parsing stops at the blank; the rest becomes "mb" with the
  // factor 1048576, giving 10485760. "1.5 MB" stops at the dot, and ".5 mb" matches no unit.
  text = trim_blanks(text);
  std::uint64_t number = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  // Covers text without leading digits, a minus sign (the number is unsigned) and a number too
  // large for 64 bits.
  if (ec != std::errc{} || end == text.data()) return std::nullopt;
  const std::string unit = lowercase(trim_blanks(text.substr(end - text.data())));
  for (const auto& [name, factor] : units) {
    if (name != unit) continue;
    // Checks before multiplying, since unsigned overflow would wrap to a small value unnoticed.
    // With the factor for GB, 17179869183 is the largest number that passes. Factors must not be
    // 0, because this line divides by them.
    if (number > std::numeric_limits<std::uint64_t>::max() / factor) return std::nullopt;
    return number * factor;
  }
  return std::nullopt;
}

// Units count in steps of 1024, so "1 KB" is 1024 bytes. Zero parses as a quantity but is refused
// here as a size.
std::uint64_t parse_size(const Section& policy) {
  const std::string text = policy.text("max_size");
  const auto bytes = parse_quantity(
      text, {{"", 1}, {"b", 1}, {"kb", 1ULL << 10}, {"mb", 1ULL << 20}, {"gb", 1ULL << 30}});
  if (!bytes || *bytes == 0) {
    fail(policy.require("max_size"),
         fmt::format("{}: bad max_size '{}' (expected a whole number above 0 with an optional "
                     "unit B, KB, MB or GB)",
                     policy.what(), text));
  }
  return *bytes;
}

std::size_t parse_max_files(const Section& policy) {
  const std::string text = policy.text("max_files");
  // Only the empty unit is offered, so "5" is accepted and "5 files" is not. Zero is allowed here,
  // unlike for the size.
  const auto count = parse_quantity(text, {{"", 1}});
  if (!count || *count > kMaxRolledFiles) {
    fail(policy.require("max_files"),
         fmt::format("{}: bad max_files '{}' (expected a whole number from 0 to {})", policy.what(),
                     text, kMaxRolledFiles));
  }
  return static_cast<std::size_t>(*count);
}

std::chrono::seconds parse_refresh_rate(const Section& top) {
  const std::string text = top.text("refresh_rate");
  const auto seconds = parse_quantity(text, {{"", 1},
                                             {"s", 1},
                                             {"sec", 1},
                                             {"secs", 1},
                                             {"second", 1},
                                             {"seconds", 1},
                                             {"m", 60},
                                             {"min", 60},
                                             {"mins", 60},
                                             {"minute", 60},
                                             {"minutes", 60},
                                             {"h", 3600},
                                             {"hour", 3600},
                                             {"hours", 3600}});
  // The limit applies after the unit is multiplied in: "8784 h" is exactly 31622400 seconds and
  // passes, "8785 h" does not.
  if (!seconds || *seconds == 0 || *seconds > static_cast<std::uint64_t>(kMaxRefreshSeconds)) {
    fail(top.require("refresh_rate"),
         fmt::format("bad refresh_rate '{}' (expected a whole number above 0 with an optional "
                     "unit seconds, minutes or hours, at most a year)",
                     text));
  }
  return std::chrono::seconds(static_cast<std::int64_t>(*seconds));
}

bool parse_bool(const Section& section, std::string_view key) {
  const YAML::Node& node = section.require(key);
  bool value = false;
  // yaml-cpp's own conversion decides what counts as a boolean, so "yes", "no", "on" and "off" are
  // accepted too.
  if (!node.IsScalar() || !YAML::convert<bool>::decode(node, value)) {
    fail(node, fmt::format("{}: '{}' must be true or false", section.what(), key));
  }
  return value;
}

std::vector<std::string> parse_appender_names(const Section& section) {
  const YAML::Node* list = section.find("appenders");
  // No key and an empty list both mean no appenders of its own. A key without a value is neither,
  // and fails the sequence check below.
  if (list == nullptr) return {};
  if (!list->IsSequence()) {
    fail(*list, fmt::format("{}: 'appenders' must be a list of appender names", section.what()));
  }
  std::vector<std::string> names;
  for (const auto& item : *list) {
    if (!item.IsScalar()) {
      fail(item, fmt::format("{}: 'appenders' must be a list of appender names", section.what()));
    }
    names.push_back(item.Scalar());
  }
  return names;
}

// ---------------------------------------------------------------------------------------------
// The file, checked but not yet acted on

struct EncoderSpec {
  // An appender without an encoder section keeps these defaults: plain text in the server's
  // default pattern.
  bool json = false;
  std::string pattern{log::kDefaultPattern};
};

// The settings of both kinds side by side: to_stderr matters only for the console; path, max_size
// and max_files only for a rolling file. The line is kept because opening the sink can fail after
// the YAML nodes are out of reach, and the message should still name the place.
struct AppenderSpec {
  enum class Kind { Console, RollingFile } kind = Kind::Console;
  bool to_stderr = false;
  std::string path;
  std::uint64_t max_size = 0;
  std::size_t max_files = 0;
  EncoderSpec encoder;
  int line = -1;
};

// The level and appenders of the root or of one logger. The root has no target, so its text stays
// empty, and its section does not admit "additive".
struct RuleSpec {
  std::string target;
  spdlog::level::level_enum level = spdlog::level::info;
  std::vector<std::string> appenders;
  bool additive = true;
};

// Holds plain values and no YAML nodes, with each appender named by a rule present in the map.
// Without a refresh rate no watching thread is started.
struct FileSpec {
  std::optional<std::chrono::seconds> refresh_rate;
  std::map<std::string, AppenderSpec, std::less<>> appenders;
  RuleSpec root;
  std::vector<RuleSpec> loggers;
};

EncoderSpec parse_encoder(const YAML::Node& node, const std::string& appender) {
  const Section section(node, appender + " encoder", {"kind", "pattern"});
  const std::string kind = section.text("kind");
  EncoderSpec encoder;
  // The kind is compared exactly, unlike a level: "JSON" is an unknown kind.
  if (kind == "json") {
    encoder.json = true;
    // The section admits "pattern" for both kinds so that this combination gets a message of its
    // own instead of "unknown key".
    if (section.find("pattern") != nullptr) {
      fail(*section.find("pattern"),
           fmt::format("{}: a json encoder takes no pattern", section.what()));
    }
  } else if (kind == "pattern") {
    if (auto pattern = section.optional_text("pattern")) encoder.pattern = std::move(*pattern);
  } else {
    fail(section.require("kind"),
         fmt::format("{}: unknown kind '{}' (expected pattern or json)", section.what(), kind));
  }
  return encoder;
}

AppenderSpec parse_appender(const std::string& name, const YAML::Node& node) {
  const std::string what = fmt::format("appender '{}'", name);
  // The kind has to be known before the keys can be checked strictly, so this first section admits
  // the keys of both kinds. The second one below narrows them: a console appender with a "path"
  // passes here and is refused there.
  const Section probe(node, what, {"kind", "target", "path", "policy", "encoder"});
  const std::string kind = probe.text("kind");

  AppenderSpec appender;
  appender.line = node.Mark().line;
  if (kind == "console") {
    const Section section(node, what, {"kind", "target", "encoder"});
    const std::string target = section.optional_text("target").value_or("stdout");
    if (target != "stdout" && target != "stderr") {
      fail(section.require("target"),
           fmt::format("{}: unknown target '{}' (expected stdout or stderr)", what, target));
    }
    appender.kind = AppenderSpec::Kind::Console;
    appender.to_stderr = target == "stderr";
  } else if (kind == "rolling_file") {
    const Section section(node, what, {"kind", "path", "policy", "encoder"});
    appender.kind = AppenderSpec::Kind::RollingFile;
    appender.path = section.text("path");
    // Only a path made of blanks alone is refused; otherwise the path is used as written, blanks
    // included.
    if (trim_blanks(appender.path).empty()) fail(section.require("path"), what + ": empty path");
    const Section policy(section.require("policy"), what + " policy", {"max_size", "max_files"});
    appender.max_size = parse_size(policy);
    appender.max_files = parse_max_files(policy);
  } else {
    fail(probe.require("kind"),
         fmt::format("{}: unknown kind '{}' (expected console or rolling_file)", what, kind));
  }
  // Both kinds share the encoder, so it is read once after the branches, from the wider section.
  if (const auto* encoder = probe.find("encoder")) appender.encoder = parse_encoder(*encoder, what);
  return appender;
}

// Needs the appenders of the file to be parsed already. Because each name is checked here,
// build_setup() can look it up later without testing the result.
RuleSpec parse_rule(const Section& section, const FileSpec& file) {
  RuleSpec rule;
  rule.level = parse_level(section);
  rule.appenders = parse_appender_names(section);
  for (const auto& name : rule.appenders) {
    if (!file.appenders.contains(name)) {
      fail(*section.find("appenders"),
           fmt::format("{}: appender '{}' is not defined", section.what(), name));
    }
  }
  return rule;
}

// "a::b" passes; "::a", "a::", "a::::b" and "a b" do not. Four colons in a row would mean an empty
// word between two separators.
bool valid_target(std::string_view target) {
  if (target.empty() || target.starts_with("::") || target.ends_with("::")) return false;
  return target.find("::::") == std::string_view::npos &&
         target.find_first_of(" \t") == std::string_view::npos;
}

FileSpec parse_file(const YAML::Node& top_node) {
  // A file with nothing but comments also loads as a null node and ends here. There is no line to
  // point at, so the problem keeps its -1.
  if (top_node.IsNull()) throw Problem{"the file is empty"};
  const Section top(top_node, "the file", {"refresh_rate", "appenders", "root", "loggers"});

  FileSpec file;
  if (top.find("refresh_rate") != nullptr) file.refresh_rate = parse_refresh_rate(top);
  if (const auto* appenders = top.find("appenders")) {
    for (const auto& [name, node] : entries_of(*appenders, "appenders")) {
      // emplace() would silently keep the first of two equal names, but entries_of() has already
      // refused duplicates.
      file.appenders.emplace(name, parse_appender(name, node));
    }
  }

  // Read after the appenders, since parse_rule() looks the names up in them. The root is required,
  // while appenders and loggers may be left out.
  const Section root(top.require("root"), "root", {"level", "appenders"});
  file.root = parse_rule(root, file);

  if (const auto* loggers = top.find("loggers")) {
    for (const auto& [target, node] : entries_of(*loggers, "loggers")) {
      const std::string what = fmt::format("logger '{}'", target);
      if (!valid_target(target)) {
        fail(node, fmt::format("{}: not a target name (words joined by \"::\")", what));
      }
      const Section section(node, what, {"level", "appenders", "additive"});
      RuleSpec rule = parse_rule(section, file);
      rule.target = target;
      if (section.find("additive") != nullptr) rule.additive = parse_bool(section, "additive");
      file.loggers.push_back(std::move(rule));
    }
  }
  return file;
}

// ---------------------------------------------------------------------------------------------
// Sinks

std::string utc_rfc3339_micros(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // floor rounds towards the past, for times before 1970 as well, so the time of day computed from
  // the difference is never negative.
  const auto micros = floor<microseconds>(time);
  const auto day = floor<days>(micros);
  const year_month_day date{day};
  const hh_mm_ss clock{micros - day};
  // One and a half seconds after the epoch gives "1970-01-01T00:00:01.500000Z". The fixed widths
  // make the texts sort in order of time for four-digit years.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     clock.hours().count(), clock.minutes().count(), clock.seconds().count(),
                     clock.subseconds().count());
}

// Names CRITICAL as well, although the logging file cannot ask for that level: a record may still
// carry it.
std::string_view json_level(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return "TRACE";
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return "INFO";
    case spdlog::level::warn:
      return "WARN";
    case spdlog::level::err:
      return "ERROR";
    case spdlog::level::critical:
      return "CRITICAL";
    default:
      return "OFF";
  }
}

// One JSON object per record and line. Messages may carry any bytes (request paths, client
// names); invalid UTF-8 becomes U+FFFD instead of failing the record.
class JsonFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    // The ordered variant writes the fields in the order given here; the plain json type would
    // sort them by name. The name and payload are views without a terminating zero, hence the
    // copies with explicit lengths.
    const nlohmann::ordered_json record = {
        {"time", utc_rfc3339_micros(msg.time)},
        {"level", json_level(msg.level)},
        {"target", std::string(msg.logger_name.data(), msg.logger_name.size())},
        {"message", std::string(msg.payload.data(), msg.payload.size())},
        {"thread", msg.thread_id},
    };
    // The indent of -1 keeps the object on one line, and line breaks inside a message are escaped,
    // so the newline appended below is the only one in the record.
    const std::string line =
        record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    dest.append(line.data(), line.data() + line.size());
    dest.push_back('\n');
  }

  // The formatter has no state, so a new one serves as the copy.
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<JsonFormatter>();
  }
};

// Writes every record through to its file at once: a crash then loses nothing, and a reader
// following the file sees records as they happen rather than a buffer at a time. Records of
// the background writer's batch are flushed together when the batch ends, a moment later.
class FlushEachRecord final : public spdlog::sinks::sink {
 public:
  explicit FlushEachRecord(spdlog::sink_ptr inner) : inner_(std::move(inner)) {}

  // Takes no lock across the two calls, so the inner sink must do its own locking, as the rotating
  // file sink used here does.
  void log(const spdlog::details::log_msg& msg) override {
    inner_->log(msg);
    if (!log::writing_hand_off_batch()) inner_->flush();
  }
  void flush() override { inner_->flush(); }
  void set_pattern(const std::string& pattern) override { inner_->set_pattern(pattern); }
  // The inner sink does the formatting; a formatter kept in this wrapper would have no effect.
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
    inner_->set_formatter(std::move(formatter));
  }

 private:
  spdlog::sink_ptr inner_;
};

std::unique_ptr<spdlog::formatter> make_formatter(const EncoderSpec& encoder) {
  if (encoder.json) return std::make_unique<JsonFormatter>();
  return log::make_pattern_formatter(encoder.pattern);
}

// The console when it is not a terminal (a pipe or a file: where servers' output goes): the same
// bytes as the colour sink writes there, flushed per record except within the background
// writer's batches, which end with a flush. The colour sink flushes every record, which costs a
// busy access log a system call per request.
class PlainConsoleSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // The stream is borrowed: it is stdout or stderr and is not closed here.
  explicit PlainConsoleSink(std::FILE* target) : target_(target) {}

 protected:
  // base_sink calls this with its mutex held, so records from several threads are formatted and
  // written one after the other.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    std::fwrite(formatted.data(), 1, formatted.size(), target_);
    if (!log::writing_hand_off_batch()) std::fflush(target_);
  }
  void flush_() override { std::fflush(target_); }

 private:
  std::FILE* target_;
};

spdlog::sink_ptr console_sink(bool to_stderr) {
  std::FILE* target = to_stderr ? stderr : stdout;
  // isatty() also answers 0 when it fails, for example on a closed descriptor, and the plain sink
  // is then chosen too.
  if (::isatty(::fileno(target)) == 0) return std::make_shared<PlainConsoleSink>(target);
  if (to_stderr) return std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
  return std::make_shared<spdlog::sinks::stdout_color_sink_mt>();
}

spdlog::sink_ptr make_sink(const std::string& name, const AppenderSpec& appender) {
  spdlog::sink_ptr sink;
  try {
    if (appender.kind == AppenderSpec::Kind::Console) {
      sink = console_sink(appender.to_stderr);
    } else {
      // The file is opened while the sink is constructed, so a missing permission shows up here
      // and not at the first record.
      sink =
          std::make_shared<FlushEachRecord>(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
              appender.path, static_cast<std::size_t>(appender.max_size), appender.max_files));
    }
    // Set before the sink is handed out, so no record is written in another format. For a file the
    // wrapper passes it on to the rotating sink.
    sink->set_formatter(make_formatter(appender.encoder));
  } catch (const std::exception& e) {
    // Gives the library's error the place of the appender in the file, so build() can report it
    // like a mistake in the text.
    throw Problem{fmt::format("appender '{}': cannot open {}: {}", name, appender.path, e.what()),
                  appender.line};
  }
  return sink;
}

// Only appenders in use are opened, so a file appender that nothing refers to costs nothing
// and cannot fail in a read-only working directory.
log::LogSetup build_setup(const FileSpec& file) {
  // Keyed by appender name, so rules that name the same appender share one sink. With one sink
  // each, two rules would open the same file twice and rotate it independently.
  std::map<std::string, spdlog::sink_ptr, std::less<>> sinks;
  const auto sinks_for = [&](const std::vector<std::string>& names) {
    std::vector<spdlog::sink_ptr> out;
    for (const auto& name : names) {
      auto [it, fresh] = sinks.try_emplace(name);
      // The lookup needs no check because parse_rule() has refused undefined names. If opening
      // throws, the empty entry just made goes away with the whole map.
      if (fresh) it->second = make_sink(name, file.appenders.find(name)->second);
      // An appender listed twice in one rule is added once; otherwise each record would appear
      // twice.
      if (std::ranges::find(out, it->second) == out.end()) out.push_back(it->second);
    }
    return out;
  };

  log::LogSetup setup;
  setup.root_level = file.root.level;
  setup.root_sinks = sinks_for(file.root.appenders);
  for (const auto& logger : file.loggers) {
    setup.rules.push_back(
        {logger.target, logger.level, sinks_for(logger.appenders), logger.additive});
  }
  return setup;
}

// ---------------------------------------------------------------------------------------------
// The file on disk

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  // Takes the error number as an argument, since errno may be changed by calls made in between.
  const auto failed = [&](int error) {
    return std::unexpected(
        fmt::format("{}: cannot read the file: {}", path.string(), std::strerror(error)));
  };
  // Close-on-exec keeps the descriptor out of programs started by another thread while the file is
  // being read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failed(errno);
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal that interrupts the read is no failure; the read is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    // Opening a directory for reading succeeds, so that mistake surfaces here as a failed read.
    if (n < 0) {
      // Saved first, because close() may overwrite errno.
      const int error = errno;
      ::close(fd);
      return failed(error);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    // Checked after each block, so an endless source such as a device is given up soon after the
    // limit instead of filling the memory.
    if (text.size() > kMaxFileBytes) {
      ::close(fd);
      return std::unexpected(
          fmt::format("{}: the file is larger than {} bytes", path.string(), kMaxFileBytes));
    }
  }
  ::close(fd);
  return text;
}

// A set-up whose sinks are open but which is not yet in force; the caller decides when to
// configure it.
struct Loaded {
  log::LogSetup setup;
  std::optional<std::chrono::seconds> refresh_rate;
};

// Does not touch the running set-up. Whatever fails, whether syntax, checks or the opening of a
// sink, comes back as text that starts with the path.
std::expected<Loaded, std::string> build(const std::filesystem::path& path,
                                         const std::string& text) {
  const auto located = [&](const std::string& problem, int line) {
    if (line < 0) return fmt::format("{}: {}", path.string(), problem);
    return fmt::format("{}:{}: {}", path.string(), line + 1, problem);
  };
  try {
    const FileSpec file = parse_file(YAML::Load(text));
    return Loaded{build_setup(file), file.refresh_rate};
  } catch (const Problem& problem) {
    return std::unexpected(located(problem.text, problem.line));
  } catch (const YAML::ParserException& e) {
    // This handler has to stand before the one for YAML::Exception, its base class, which would
    // otherwise catch syntax errors and lose the column.
    return std::unexpected(fmt::format("{}: YAML syntax error at line {}, column {}: {}",
                                       path.string(), e.mark.line + 1, e.mark.column + 1, e.msg));
  } catch (const YAML::Exception& e) {
    return std::unexpected(located(e.msg, e.mark.line));
  }
}

}  // namespace

// -----------------------------------------------------------------------------------------------
// LoggingHandle

LoggingHandle::LoggingHandle(std::filesystem::path file) : file_(std::move(file)) {}

// A reload already running is not cut short: the join waits until it has finished, so the thread
// does not use the members after they are gone.
LoggingHandle::~LoggingHandle() {
  watcher_.request_stop();  // wakes the wait at once; the jthread then joins
}

// Both failures return before log::configure(), so the logging in force stays as it was and no
// handle exists.
std::expected<std::unique_ptr<LoggingHandle>, std::string> LoggingHandle::open(
    std::filesystem::path file) {
  auto text = read_file(file);
  if (!text) return std::unexpected(std::move(text.error()));
  auto loaded = build(file, *text);
  if (!loaded) return std::unexpected(std::move(loaded.error()));

  std::unique_ptr<LoggingHandle> handle(new LoggingHandle(std::move(file)));
  // Set before the watching thread starts, so no lock is needed here, and the thread's first look
  // finds the file unchanged unless it was edited meanwhile.
  handle->applied_text_ = std::move(*text);
  log::configure(std::move(loaded->setup));
  // The refresh rate is read once here: a re-applied file changes levels and appenders, while
  // a changed period takes effect at the next start.
  if (loaded->refresh_rate) {
    // The thread keeps a plain pointer to the handle. That holds because the object stays at its
    // heap address when the unique pointer is moved, and its destructor ends the thread first.
    handle->watcher_ = std::jthread([self = handle.get(), period = *loaded->refresh_rate](
                                        std::stop_token stop) { self->watch(stop, period); });
  }
  return handle;
}

// Waits before it reads, so the first look comes one period after the start. The period is counted
// from the end of the previous reload.
void LoggingHandle::watch(std::stop_token stop, std::chrono::seconds period) {
  std::unique_lock lock(wait_mutex_);
  while (!stop.stop_requested()) {
    // Nothing else notifies: the wait ends at the period or when a stop is requested.
    wake_.wait_for(lock, stop, period, [] { return false; });
    if (stop.stop_requested()) return;
    // The mutex belongs to the wait alone and is not held while files are read and sinks are
    // opened.
    lock.unlock();
    reload_now();
    lock.lock();
  }
}

// The lock lets one reload run at a time, whether it comes from the thread or from a direct call,
// and guards the remembered text and error. Contents are compared rather than file times, so
// saving a file without changes does nothing.
LoggingHandle::Reload LoggingHandle::reload_now() {
  std::lock_guard lock(reload_mutex_);
  auto text = read_file(file_);
  if (text && *text == applied_text_) {
    // Forgetting the error matters when a bad file is put right and later broken in the same way:
    // the warning is then logged again.
    last_error_.clear();
    return Reload::Unchanged;
  }
  // The text of a failed attempt is not remembered, so a bad file is built anew each period. A
  // cause outside the file, such as a directory that cannot be written, can thus go away without
  // an edit.
  auto loaded = text ? build(file_, *text) : std::unexpected(std::move(text.error()));
  if (!loaded) {
    // The same problem is logged once and not every period; a different one is logged at once.
    if (loaded.error() != last_error_) {
      last_error_ = loaded.error();
      log::get(log::kStartupTarget)->warn("Keeping the current logging set-up: {}", last_error_);
    }
    return Reload::Failed;
  }
  applied_text_ = std::move(*text);
  last_error_.clear();
  log::configure(std::move(loaded->setup));
  // Logged after the change, so the message goes out under the new set-up.
  log::get(log::kStartupTarget)->info("Logging set-up reloaded from {}", file_.string());
  return Reload::Applied;
}

// True only when the file named a refresh rate at opening; otherwise the thread object is empty
// and cannot be joined.
bool LoggingHandle::refreshing() const { return watcher_.joinable(); }

// -----------------------------------------------------------------------------------------------
// The process-wide set-up

namespace {

// The mutex guards the handle pointer, so starting and stopping from several threads cannot
// replace it at the same time.
struct ProcessLogging {
  std::mutex mutex;
  std::unique_ptr<LoggingHandle> handle;
};

// Never destroyed: a re-reading thread left running must not be joined while the loggers are
// torn down at exit. stop_logging() is the orderly way out.
ProcessLogging& process_logging() {
  // A local static is initialised once, even when several threads arrive together.
  static auto* instance = new ProcessLogging;
  return *instance;
}

}  // namespace

std::expected<void, std::string> init_logging() {
  return init_logging(std::filesystem::path(kLoggingFile));
}

std::expected<void, std::string> init_logging(const std::filesystem::path& file) {
  auto& process = process_logging();
  std::lock_guard lock(process.mutex);
  // The earlier re-reading ends first, so it cannot re-apply an old file over the new one.
  process.handle.reset();
  // If this fails, no handle is left and nothing re-reads a file any more, but the levels and
  // sinks configured last stay in force.
  auto handle = LoggingHandle::open(file);
  if (!handle) return std::unexpected(std::move(handle.error()));
  process.handle = std::move(*handle);
  return {};
}

// Can be called without a set-up or twice: the handle is then null and only the flush remains.
void stop_logging() {
  auto& process = process_logging();
  std::unique_ptr<LoggingHandle> handle;
  {
    std::lock_guard lock(process.mutex);
    // Taken out under the lock but destroyed after it, so waiting for a running reload does not
    // hold up others who need the mutex.
    handle = std::move(process.handle);
  }
  handle.reset();
  // Comes after the thread has ended, so that thread can no longer log or swap the sinks behind
  // this last flush.
  log::flush_all();
}

}  // namespace quorvel::startup
