/*
 * Runs the SMTP server script as a child process and turns the record it keeps back into C++
 * values. The constructor builds the command line from the options, starts the child and blocks
 * until its output holds the listening line, from which it takes the port. What the server saw
 * comes back through a file of JSON lines in a temporary directory. The accessors read that file
 * afresh through events() on each call, so a result is a snapshot and a test may ask again later
 * for more.
 */
#include "support/integrations/fake_smtp_server.hpp"

#include <unistd.h>

#include <csignal>
#include <fstream>
#include <stdexcept>

#include "core/source_dir.hpp"
#include "crypto/base64.hpp"
#include "support/outbound_allow.hpp"

namespace quorvel::testing {
namespace {

constexpr char kListening[] = "listening on ";

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

// The +2 keeps the CRLF that ends the last header and drops the blank line's own. For "A:
// 1\r\n\r\nhi" the search gives 4, so the block is "A: 1\r\n" and body() starts at 8 with "hi".
// Without a blank line the whole text counts as headers and body() is empty.
std::string ReceivedMessage::header_block() const {
  const auto end = data.find("\r\n\r\n");
  return end == std::string::npos ? data : data.substr(0, end + 2);
}

std::string ReceivedMessage::body() const {
  const auto end = data.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : data.substr(end + 4);
}

std::optional<std::string> ReceivedMessage::header(const std::string& name) const {
  const std::string block = header_block();
  // The colon takes part in the comparison, so asking for "Subject" does not match a line
  // "Subject-Id: 1".
  const std::string wanted = lower(name) + ":";
  std::size_t start = 0;
  while (start < block.size()) {
    std::size_t end = block.find("\r\n", start);
    if (end == std::string::npos) end = block.size();
    if (lower(block.substr(start, wanted.size())) == wanted) {
      // Continuation lines start with a space or a tab.
      while (end + 2 < block.size() && (block[end + 2] == ' ' || block[end + 2] == '\t')) {
        const auto next = block.find("\r\n", end + 2);
        end = next == std::string::npos ? block.size() : next;
      }
      // For "Subject: a\r\n b\r\n", end moves from 10 to 14 over the continuation line, and the 6
      // characters from 8 on are " a\r\n b". One leading space goes, leaving "a\r\n b".
      std::string value = block.substr(start + wanted.size(), end - start - wanted.size());
      if (!value.empty() && value.front() == ' ') value.erase(0, 1);
      return value;
    }
    // A last line without CRLF has end at block.size(), so this step ends the loop.
    start = end + 2;
  }
  return std::nullopt;
}

FakeSmtpServer::FakeSmtpServer(FakeSmtpOptions options)
    : options_(std::move(options)), dir_(std::make_unique<TempDir>()) {
  allow_loopback_outbound();
  record_file_ = dir_->path() + "/record.jsonl";
  std::ofstream(record_file_).flush();
  ProcessOptions process{
      .program = "/usr/bin/python3",
      .args = {std::string(kSourceDir) + "/tests/support/integrations/fake_smtp_server.py",
               "--record", record_file_, "--user", options_.user, "--password", options_.password,
               "--tls",
               options_.tls == SmtpTls::StartTls   ? "starttls"
               : options_.tls == SmtpTls::Implicit ? "implicit"
                                                   : "none"},
      .working_dir = dir_->path(),
      .env = {{"PYTHONDONTWRITEBYTECODE", "1"}, {"PYTHONPATH", std::nullopt}}};
  if (options_.tls != SmtpTls::None) {
    process.args.insert(process.args.end(),
                        {"--cert", options_.cert_file, "--key", options_.key_file});
  }
  process.args.insert(process.args.end(), {"--parent-pid", std::to_string(getpid())});
  if (options_.login_only) process.args.push_back("--login-only");
  if (options_.refuse_auth) process.args.push_back("--refuse-auth");
  if (options_.refuse_message) process.args.push_back("--refuse-message");
  if (options_.stall) process.args.push_back("--stall");
  for (const auto& recipient : options_.refuse_recipients) {
    process.args.insert(process.args.end(), {"--refuse-recipient", recipient});
  }
  process_ = std::make_unique<ChildProcess>(process);
  // The exception carries what the child printed so far, which is the only clue to a failed start.
  if (!process_->wait_for_output(kListening, std::chrono::seconds(20))) {
    throw std::runtime_error("the fake SMTP server did not start: " + process_->output());
  }
  const std::string output = process_->output();
  // sizeof counts the terminating NUL, so the prefix is 14 - 1 = 13 characters long. std::stoi
  // stops at the first non-digit: "listening on 40123\n" gives 40123.
  port_ = static_cast<std::uint16_t>(
      std::stoi(output.substr(output.find(kListening) + sizeof kListening - 1)));
}

// Members are destroyed in reverse order of declaration, so process_ goes before dir_, the
// directory the child works in.
FakeSmtpServer::~FakeSmtpServer() {
  process_->send_signal(SIGTERM);
  process_->wait_for_exit(std::chrono::seconds(5));
}

// Keeps the order of the file. A line that is not JSON, or has no "event" member, throws.
std::vector<nlohmann::json> FakeSmtpServer::events(const std::string& kind) const {
  std::vector<nlohmann::json> found;
  std::ifstream in(record_file_);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    auto event = nlohmann::json::parse(line);
    if (event.at("event") == kind) found.push_back(std::move(event));
  }
  return found;
}

std::size_t FakeSmtpServer::connections() const { return events("connection").size(); }

std::vector<AuthAttempt> FakeSmtpServer::auth_attempts() const {
  std::vector<AuthAttempt> attempts;
  for (const auto& event : events("auth")) {
    attempts.push_back({.mechanism = event.at("mechanism"),
                        .login = event.at("login"),
                        .password = event.at("password"),
                        .accepted = event.at("accepted")});
  }
  return attempts;
}

std::vector<ReceivedMessage> FakeSmtpServer::messages() const {
  std::vector<ReceivedMessage> messages;
  for (const auto& event : events("message")) {
    const auto& decoded = event.at("decoded");
    // The record holds the message in Base64, as JSON strings cannot carry arbitrary bytes. Data
    // that does not decode becomes an empty string, while a missing member throws.
    messages.push_back({
        .mail_from = event.at("mail_from"),
        .rcpt_tos = event.at("rcpt_tos").get<std::vector<std::string>>(),
        .data = crypto::base64_decode(event.at("data").get<std::string>()).value_or(""),
        .auth_mechanism = event.at("auth_mechanism"),
        .tls = event.at("tls"),
        .decoded_subject = decoded.at("subject"),
        .decoded_from_name = decoded.at("from_name"),
        .decoded_from_address = decoded.at("from_address"),
        .decoded_body = decoded.at("body"),
        .defects = decoded.at("defects").get<std::vector<std::string>>(),
    });
  }
  return messages;
}

}  // namespace quorvel::testing
