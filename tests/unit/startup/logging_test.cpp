/*
 * Checks the logging set-up end to end: a test writes a YAML file to a fresh folder, hands it to
 * `init_logging` or `LoggingHandle::open`, logs through `log::get`, then compares the log files or
 * the returned error with what the YAML asked for. The set-up is shared by the whole process, so
 * the fixture takes it down again after a test. Results are values that hold either success or an
 * error text, and a test asserts which one it has before reading it.
 */
#include "startup/logging.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "core/log.hpp"
#include "core/source_dir.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::startup::logging_test {
namespace {

using ::testing::HasSubstr;

// Gives a test its own folder and undoes the process-wide logging state afterwards, so neither
// appenders nor log files carry over into the next test.
class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "quorvel-logging-XXXXXX").string();
    // `mkdtemp` overwrites the six X's in place, which is why it gets the string's own writable
    // buffer and why `pattern` holds the real folder name afterwards. A failed assertion here
    // makes GoogleTest skip the test body, so no test runs with an empty `dir_`.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }

  void TearDown() override {
    // Logging is stopped and its configuration emptied before the folder goes, so the log files
    // are no longer in use when they are deleted.
    stop_logging();
    log::configure({});
    // The overload with an error code keeps a failed clean-up from throwing and failing a test
    // that has otherwise passed.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Replaces any earlier content under the same name, which the reload test and the loop over
  // invalid files depend on. The stream is a temporary that closes at the end of its statement, so
  // the text is on disk before the path is returned.
  std::filesystem::path write(const std::string& name, const std::string& text) {
    const auto path = dir_ / name;
    std::ofstream(path, std::ios::trunc) << text;
    return path;
  }

  // The logging file refers to its log files by paths inside the test folder.
  std::string in_dir(const std::string& name) const { return (dir_ / name).string(); }

  // Flushes first, so a test can log and read back at once. The split is by line, not by record: a
  // message with a newline in it gives two entries. A file that does not exist gives an empty
  // list.
  std::vector<std::string> lines_of(const std::string& name) const {
    log::flush_all();
    std::ifstream in(dir_ / name);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Set by `SetUp` to a folder of this test alone, and deleted with all its content by `TearDown`.
  std::filesystem::path dir_;
};

// The body of one appender, indented by four spaces so that it nests under an appender name
// indented by two. Callers must write that name line just before it. The 10 MB limit is far above
// what these tests log, so none of these files rolls over.
std::string rolling_file(const std::string& path, const std::string& encoder) {
  return "    kind: rolling_file\n    path: " + path +
         "\n    policy: { max_size: 10 MB, max_files: 2 }\n    encoder: " + encoder + "\n";
}

// Seconds between a "YYYY-MM-DDTHH:MM:SS" text read as UTC and the current time.
long seconds_from_now(const std::string& utc) {
  // Starts zeroed because `get_time` fills only the fields its format names. A text that cannot be
  // parsed from its first character leaves a date around 1900, far outside the bound the caller
  // checks.
  std::tm tm{};
  std::istringstream in(utc);
  in >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%S");
  // `timegm` takes the fields as UTC whatever the time zone setting; `mktime` would apply the
  // local offset and hide the very error the caller looks for.
  return std::labs(static_cast<long>(::timegm(&tm) - std::time(nullptr)));
}

// Sends the same records to a console, a JSON and a text appender, to compare how each one writes
// levels, line breaks and invalid bytes.
TEST_F(LoggingTest, WritesConsolePatternAndJsonRecords) {
  const auto file =
      write("logging.yaml",
            "appenders:\n"
            "  stdout:\n"
            "    kind: console\n"
            "    encoder: { kind: pattern, pattern: '%n|%l|%v' }\n"
            "  json:\n" +
                rolling_file(in_dir("json.log"), "{ kind: json }") + "  text:\n" +
                rolling_file(in_dir("text.log"),
                             "{ kind: pattern, pattern: '%Y-%m-%dT%H:%M:%S.%fZ %l %n - %v' }") +
                "root:\n  level: INFO\n  appenders: [stdout, json, text]\n");

  ::testing::internal::CaptureStdout();
  const auto result = init_logging(file);
  auto logger = log::get("cindral_backend::test");
  logger->info("plain");
  // The byte 0xFF can never occur in valid UTF-8. The console must pass it through untouched,
  // while the JSON record must replace it to stay valid.
  logger->warn("quote \" newline \n bad byte \xff end");
  logger->debug("below the level");
  // Flushed while the capture is still on, otherwise buffered records could miss it.
  log::flush_all();
  // The capture ends before the first assertion, since a failed `ASSERT_TRUE` returns at once and
  // would leave standard output redirected for later tests.
  const std::string console = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(result.has_value()) << result.error();

  EXPECT_EQ(console,
            "cindral_backend::test|info|plain\n"
            "cindral_backend::test|warning|quote \" newline \n bad byte \xff end\n");

  const auto json_lines = lines_of("json.log");
  ASSERT_EQ(json_lines.size(), 2u);
  const auto first = nlohmann::json::parse(json_lines[0]);
  const auto second = nlohmann::json::parse(json_lines[1]);
  // The parsed object does not keep the order of the file, so only the set of keys is checked:
  // exactly these five, with no extra one allowed.
  std::vector<std::string> keys;
  for (const auto& [key, value] : first.items()) keys.push_back(key);
  EXPECT_THAT(keys,
              ::testing::UnorderedElementsAre("time", "level", "target", "message", "thread"));
  EXPECT_EQ(first["level"], "INFO");
  EXPECT_EQ(first["target"], "cindral_backend::test");
  EXPECT_EQ(first["message"], "plain");
  EXPECT_TRUE(first["thread"].is_number_unsigned());
  EXPECT_TRUE(std::regex_match(first["time"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)")))
      << first["time"];
  // JSON records carry their own upper-case level names: the record that the console pattern shows
  // as "warning" is "WARN" here.
  EXPECT_EQ(second["level"], "WARN");
  // EF BF BD is the UTF-8 form of U+FFFD, the replacement character, which stands in for the
  // single bad byte. The quote and the newline come back unchanged once parsed.
  EXPECT_EQ(second["message"], "quote \" newline \n bad byte \xEF\xBF\xBD end");

  const auto text_lines = lines_of("text.log");
  ASSERT_EQ(text_lines.size(), 3u);  // the message with a newline spans two lines
  EXPECT_TRUE(std::regex_match(
      text_lines[0],
      std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z info cindral_backend::test - plain)")))
      << text_lines[0];
}

// Records are flushed to their files as they are written, those of the background writer once
// per batch: a reader of the file sees them without anyone flushing.
TEST_F(LoggingTest, RecordsReachTheirFileWithoutAFlush) {
  const auto file = write("logging.yaml", "appenders:\n  text:\n" +
                                              rolling_file(in_dir("live.log"),
                                                           "{ kind: pattern, pattern: '%v' }") +
                                              "root:\n  level: INFO\n  appenders: [text]\n");
  ASSERT_TRUE(init_logging(file).has_value());
  log::get("cindral_backend::test")->info("written at once");
  // These three go through the background writer, after the direct record above. The test expects
  // them behind it and in the order they were logged.
  for (int i = 0; i < 3; ++i) log::get_async("cindral_backend::test")->info("handed off {}", i);

  std::vector<std::string> lines;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Reads the file itself rather than through `lines_of`, whose flush would defeat the test. Each
  // round starts again from the top of the file and ends once four lines are there. On a timeout
  // the check below fails and shows what did arrive.
  while (lines.size() < 4 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    lines.clear();
    std::ifstream in(dir_ / "live.log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  EXPECT_THAT(lines, ::testing::ElementsAre("written at once", "handed off 0", "handed off 1",
                                            "handed off 2"));
}

TEST_F(LoggingTest, TimesAreUtcWhateverTheLocalZone) {
  const char* saved = std::getenv("TZ");
  // Copied into a string because the pointer from `getenv` may no longer be valid once `setenv`
  // changes the variable.
  const std::optional<std::string> old_tz =
      saved ? std::optional<std::string>(saved) : std::nullopt;
  // Five hours forty-five minutes from UTC: any local time shows as far off.
  ::setenv("TZ", "<+0545>-5:45", 1);
  ::tzset();

  const auto file = write(
      "logging.yaml",
      "appenders:\n  json:\n" + rolling_file(in_dir("json.log"), "{ kind: json }") + "  text:\n" +
          rolling_file(in_dir("text.log"), "{ kind: pattern, pattern: '%Y-%m-%dT%H:%M:%S %v' }") +
          "root: { level: info, appenders: [json, text] }\n");
  const auto result = init_logging(file);
  log::get("cindral_backend")->info("now");

  // The zone belongs to the whole process, so it is put back before any assertion can leave the
  // test early. An unset variable is unset again rather than set to an empty text.
  if (old_tz) {
    ::setenv("TZ", old_tz->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  ASSERT_TRUE(result.has_value()) << result.error();

  const auto json_lines = lines_of("json.log");
  const auto text_lines = lines_of("text.log");
  ASSERT_EQ(json_lines.size(), 1u);
  ASSERT_EQ(text_lines.size(), 1u);
  const std::string json_time = nlohmann::json::parse(json_lines[0])["time"];
  // The first 19 characters are the date and time up to the seconds, without fraction or zone. Ten
  // minutes leave room for a slow run, yet a time written in the local zone would be 20700 seconds
  // off and fail.
  EXPECT_LT(seconds_from_now(json_time.substr(0, 19)), 600) << json_time;
  EXPECT_LT(seconds_from_now(text_lines[0].substr(0, 19)), 600) << text_lines[0];
}

// The closest rule decides the level and the enclosing rules add their appenders. For example,
// `database::pool` logs at debug although root stands at info, and having no appenders of its own
// it writes to `db` from `database` and to `all` from root. `rest::edge` takes the error level
// from `rest`, whose `additive: false` keeps it out of `all`. An appender reached by two routes,
// as for `cluster`, gets the record once.
TEST_F(LoggingTest, MostSpecificTargetWinsAndAdditiveAddsEnclosingAppenders) {
  const auto file = write(
      "logging.yaml",
      "appenders:\n"
      "  all:\n" +
          rolling_file(in_dir("all.log"), "{ kind: pattern, pattern: '%n %l %v' }") + "  db:\n" +
          rolling_file(in_dir("db.log"), "{ kind: pattern, pattern: '%n %l %v' }") +
          "root:\n  level: info\n  appenders: [all]\n"
          "loggers:\n"
          "  cindral_backend::database:\n    level: warn\n    appenders: [db]\n"
          "  cindral_backend::database::pool:\n    level: debug\n"
          "  cindral_backend::rest:\n    level: error\n    appenders: [db]\n"
          "    additive: false\n"
          "  cindral_backend::cluster:\n    level: info\n    appenders: [all]\n");
  const auto result = init_logging(file);
  ASSERT_TRUE(result.has_value()) << result.error();

  log::get("cindral_backend")->info("a");
  log::get("cindral_backend::database")->info("dropped");
  log::get("cindral_backend::database")->warn("b");
  log::get("cindral_backend::database::pool")->debug("c");
  log::get("cindral_backend::databases")->info("d");  // a sibling name, not a nested target
  log::get("cindral_backend::rest::edge")->warn("dropped");
  log::get("cindral_backend::rest::edge")->error("e");
  log::get("cindral_backend::cluster")->info("f");  // root and rule share the appender

  EXPECT_THAT(lines_of("all.log"), ::testing::ElementsAre("cindral_backend info a",
                                                          "cindral_backend::database warning b",
                                                          "cindral_backend::database::pool debug c",
                                                          "cindral_backend::databases info d",
                                                          "cindral_backend::cluster info f"));
  EXPECT_THAT(lines_of("db.log"), ::testing::ElementsAre("cindral_backend::database warning b",
                                                         "cindral_backend::database::pool debug c",
                                                         "cindral_backend::rest::edge error e"));
}

// Ten records make 1000 bytes, and an eleventh would make 1100, past the limit. So 25 records roll
// the file over twice, leaving five in the current file and ten in `roll.1.log`; the first ten are
// dropped. A single rollover could not show that `max_files: 1` is kept.
TEST_F(LoggingTest, RollsOverAtMaxSize) {
  const auto file =
      write("logging.yaml",
            "appenders:\n  file:\n    kind: rolling_file\n    path: " + in_dir("roll.log") +
                "\n    policy: { max_size: 1 KB, max_files: 1 }\n"
                "    encoder: { kind: pattern, pattern: '%v' }\n"
                "root: { level: info, appenders: [file] }\n");
  const auto result = init_logging(file);
  ASSERT_TRUE(result.has_value()) << result.error();

  const std::string record(99, 'x');  // 100 bytes with the line end
  for (int i = 0; i < 25; ++i) log::get("cindral_backend")->info("{}", record);
  log::flush_all();

  EXPECT_LE(std::filesystem::file_size(dir_ / "roll.log"), 1024u);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "roll.1.log"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "roll.2.log"));
}

TEST_F(LoggingTest, InvalidFilesAreRefusedWithTheFileAndTheProblem) {
  // Used as a parent folder by the last case. Opening a path below a regular file fails for any
  // user, whereas a folder without write permission would not stop root.
  std::ofstream(dir_ / "blocker") << "a regular file where a folder should be";
  const std::string root = "root: { level: info }\n";
  const std::string console = "appenders:\n  out: { kind: console }\n";
  // Builds a file in which everything but the policy is valid, so the policy alone can be the
  // reason for the refusal.
  const auto policy = [&](const std::string& policy_text) {
    return "appenders:\n  f:\n    kind: rolling_file\n    path: " + in_dir("x.log") +
           "\n    policy: " + policy_text + "\n" + root;
  };
  // `problem` need only occur somewhere in the error, so a case does not have to spell out the
  // file path or line number that comes before it.
  struct Case {
    std::string name;
    std::string text;
    std::string problem;
  };
  // Each text breaks a single rule and is otherwise acceptable, so the expected problem is the one
  // reported. In the overflow case the number itself fits 64 bits, but multiplied by a gigabyte it
  // comes to about 10^23, beyond the 1.8 * 10^19 such an integer can hold.
  const std::vector<Case> cases = {
      {"syntax", "root: [info\nloggers: x\n", "YAML syntax error at line 2"},
      {"empty", "# nothing\n", "the file is empty"},
      {"not a mapping", "- root\n", "the file must be a mapping"},
      {"unknown top key", root + "roots: {}\n", "the file: unknown key 'roots'"},
      {"no root", console, "the file: missing 'root'"},
      {"root without level", "root: { appenders: [] }\n", "root: missing 'level'"},
      {"unknown level", "root: { level: verbose }\n",
       "root: unknown level 'verbose' (expected trace, debug, info, warn, error or off)"},
      {"unknown appender kind", "appenders:\n  out: { kind: syslog }\n" + root,
       "appender 'out': unknown kind 'syslog' (expected console or rolling_file)"},
      {"unknown console target", "appenders:\n  out: { kind: console, target: stdlog }\n" + root,
       "appender 'out': unknown target 'stdlog'"},
      {"key of another kind", "appenders:\n  out: { kind: console, path: x.log }\n" + root,
       "appender 'out': unknown key 'path'"},
      {"unknown encoder kind",
       "appenders:\n  out: { kind: console, encoder: { kind: xml } }\n" + root,
       "appender 'out' encoder: unknown kind 'xml' (expected pattern or json)"},
      {"root appender not defined", console + "root: { level: info, appenders: [out, file] }\n",
       "root: appender 'file' is not defined"},
      {"logger appender not defined",
       console + root + "loggers:\n  cindral_backend::db: { level: warn, appenders: [db] }\n",
       "logger 'cindral_backend::db': appender 'db' is not defined"},
      {"logger without level", root + "loggers:\n  cindral_backend::db: { additive: false }\n",
       "logger 'cindral_backend::db': missing 'level'"},
      {"bad additive", root + "loggers:\n  cindral_backend::db: { level: warn, additive: maybe }\n",
       "logger 'cindral_backend::db': 'additive' must be true or false"},
      {"bad target name", root + "loggers:\n  'cindral_backend::': { level: warn }\n",
       "logger 'cindral_backend::': not a target name"},
      {"logger twice",
       root + "loggers:\n  cindral_backend::db: { level: warn }\n  cindral_backend::db: { level: "
              "info }\n",
       "loggers: key 'cindral_backend::db' appears twice"},
      {"size unit", policy("{ max_size: 10 XB, max_files: 1 }"), "bad max_size '10 XB'"},
      {"size fraction", policy("{ max_size: 1.5 GB, max_files: 1 }"), "bad max_size '1.5 GB'"},
      {"size zero", policy("{ max_size: 0 MB, max_files: 1 }"), "bad max_size '0 MB'"},
      {"size overflow", policy("{ max_size: 99999999999999 GB, max_files: 1 }"),
       "bad max_size '99999999999999 GB'"},
      {"size text", policy("{ max_size: ten MB, max_files: 1 }"), "bad max_size 'ten MB'"},
      {"negative max_files", policy("{ max_size: 1 MB, max_files: -1 }"), "bad max_files '-1'"},
      {"no policy", "appenders:\n  f: { kind: rolling_file, path: x.log }\n" + root,
       "appender 'f': missing 'policy'"},
      {"refresh text", "refresh_rate: soon\n" + root, "bad refresh_rate 'soon'"},
      {"refresh zero", "refresh_rate: 0 seconds\n" + root, "bad refresh_rate '0 seconds'"},
      {"refresh unit", "refresh_rate: 3 fortnights\n" + root, "bad refresh_rate '3 fortnights'"},
      {"unopenable file",
       "appenders:\n  f:\n    kind: rolling_file\n    path: " + in_dir("blocker/x.log") +
           "\n    policy: { max_size: 1 MB, max_files: 1 }\n" +
           "root: { level: info, appenders: [f] }\n",
       "appender 'f': cannot open " + in_dir("blocker/x.log")},
  };
  for (const auto& c : cases) {
    const auto file = write("bad.yaml", c.text);
    const auto result = init_logging(file);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_THAT(result.error(), ::testing::StartsWith(file.string() + ":")) << c.name;
    EXPECT_THAT(result.error(), HasSubstr(c.problem)) << c.name;
  }

  // A file that cannot be read has no line to point to, so the path is followed directly by the
  // problem, and the whole text is compared.
  const auto missing = init_logging(dir_ / "absent.yaml");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(),
            (dir_ / "absent.yaml").string() + ": cannot read the file: No such file or directory");
}

TEST_F(LoggingTest, ProblemsNameTheirLine) {
  const auto file = write("bad.yaml", "root:\n  level: info\nloggers:\n  x:\n    level: loud\n");
  const auto result = init_logging(file);
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error(),
              ::testing::StartsWith(file.string() + ":5: logger 'x': unknown level"));
}

// `spare` is defined, but neither root nor a logger lists it. Its log file would lie in a folder
// that does not exist yet, so even creating the parent folder would show.
TEST_F(LoggingTest, AppendersNotInUseAreNotOpened) {
  const auto file =
      write("logging.yaml", "appenders:\n  spare:\n" +
                                rolling_file(in_dir("spare/x.log"), "{ kind: json }") +
                                "root: { level: info }\n");
  const auto result = init_logging(file);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_FALSE(std::filesystem::exists(dir_ / "spare"));
}

// Walks one handle through good and bad versions of its file. The file sets no `refresh_rate`, so
// it is read again only when `reload_now` is called.
TEST_F(LoggingTest, ReloadAppliesChangesKeepsSetUpOnErrorsAndWarnsOncePerError) {
  const auto config = [&](const std::string& level) {
    return "appenders:\n  file:\n" +
           rolling_file(in_dir("out.log"), "{ kind: pattern, pattern: '%l %v' }") +
           "root: { level: " + level + ", appenders: [file] }\n";
  };
  const auto file = write("logging.yaml", config("warn"));
  auto handle = LoggingHandle::open(file);
  ASSERT_TRUE(handle.has_value()) << handle.error();
  // Fetched once and kept across the reloads: it must follow the new level without being looked up
  // again.
  auto logger = log::get("cindral_backend::test");
  logger->info("hidden");

  EXPECT_EQ((*handle)->reload_now(), LoggingHandle::Reload::Unchanged);
  write("logging.yaml", config("info"));
  EXPECT_EQ((*handle)->reload_now(), LoggingHandle::Reload::Applied);
  logger->info("shown");

  write("logging.yaml", config("loud"));
  EXPECT_EQ((*handle)->reload_now(), LoggingHandle::Reload::Failed);
  // The same error a second time still counts as a failure but adds no second warning. The next
  // two failures differ from it and from each other, so each one is logged.
  EXPECT_EQ((*handle)->reload_now(), LoggingHandle::Reload::Failed);
  logger->info("still shown");
  write("logging.yaml", config("louder"));
  EXPECT_EQ((*handle)->reload_now(), LoggingHandle::Reload::Failed);
  std::filesystem::remove(file);
  EXPECT_EQ((*handle)->reload_now(), LoggingHandle::Reload::Failed);

  write("logging.yaml", config("info"));
  // Equal to the set-up still in force, so nothing is applied, but the good read clears the
  // remembered error.
  EXPECT_EQ((*handle)->reload_now(), LoggingHandle::Reload::Unchanged);
  write("logging.yaml", config("loud"));
  EXPECT_EQ((*handle)->reload_now(), LoggingHandle::Reload::Failed);  // warned again: it was fixed

  const std::string path = file.string();
  // Five failed reloads leave four warnings. "hidden" is absent because the level was still warn,
  // while the reload message appears because it is logged under the new info level. The warnings
  // reach this file because a failed reload leaves its appender in place.
  EXPECT_THAT(
      lines_of("out.log"),
      ::testing::ElementsAre(
          "info Logging set-up reloaded from " + path, "info shown",
          "warning Keeping the current logging set-up: " + path +
              ":7: root: unknown level 'loud' (expected trace, debug, info, warn, error or off)",
          "info still shown",
          "warning Keeping the current logging set-up: " + path +
              ":7: root: unknown level 'louder' (expected trace, debug, info, warn, error or off)",
          "warning Keeping the current logging set-up: " + path +
              ": cannot read the file: No such file or directory",
          "warning Keeping the current logging set-up: " + path +
              ":7: root: unknown level 'loud' (expected trace, debug, info, warn, error or off)"));
}

TEST_F(LoggingTest, RefreshRateStartsTheReReadingAndTheHandleStopsIt) {
  const auto with_refresh = write("refresh.yaml", "refresh_rate: 1 hour\nroot: { level: info }\n");
  const auto without = write("plain.yaml", "root: { level: info }\n");

  auto refreshing = LoggingHandle::open(with_refresh);
  ASSERT_TRUE(refreshing.has_value()) << refreshing.error();
  EXPECT_TRUE((*refreshing)->refreshing());
  // Resets the pointer held in the result, which destroys the handle. If stopping had to wait for
  // the next re-reading, the test would hang here for an hour.
  refreshing->reset();  // returns at once, not after the hour

  auto plain = LoggingHandle::open(without);
  ASSERT_TRUE(plain.has_value()) << plain.error();
  EXPECT_FALSE((*plain)->refreshing());
}

TEST_F(LoggingTest, InitLoggingReadsTheFileOfTheWorkingDirectory) {
  write(std::string(kLoggingFile),
        "appenders:\n  file:\n" +
            rolling_file(in_dir("cwd.log"), "{ kind: pattern, pattern: '%v' }") +
            "root: { level: info, appenders: [file] }\n");
  const auto previous = std::filesystem::current_path();
  // `init_logging()` without an argument looks for `kLoggingFile` in the working directory. That
  // directory is shared by the whole process, so it is put back right after the call, before an
  // assertion can return.
  std::filesystem::current_path(dir_);
  const auto result = init_logging();
  std::filesystem::current_path(previous);
  ASSERT_TRUE(result.has_value()) << result.error();

  log::get("cindral_backend")->info("from the working directory");
  EXPECT_THAT(lines_of("cwd.log"), ::testing::ElementsAre("from the working directory"));
}

TEST_F(LoggingTest, ShippedLoggingFileIsValid) {
  // Found through the source folder, so the result does not depend on where the tests are started.
  const auto handle = LoggingHandle::open(std::filesystem::path(kSourceDir) / kLoggingFile);
  ASSERT_TRUE(handle.has_value()) << handle.error();
}

}  // namespace
}  // namespace quorvel::startup::logging_test
