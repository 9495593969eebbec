/*
 * Holds one JSON document in memory and mirrors it to a file. The constructor loads or creates
 * that document; afterwards lookups read it under the mutex, while issuing and revoking tokens go
 * through update, which applies the change, prunes and rewrites the whole file before releasing
 * the lock. prune and save take no lock themselves, so a caller must already hold it; the
 * constructor needs none, as nobody else can reach the object yet.
 */
#include "service/ledger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "companion/protocol/encoding.h"
#include "companion/protocol/processing.h"
#include "vantrel/digest.h"

namespace service {
namespace {

// Doubles as the source of missing top-level keys when an existing file is loaded. The 200 units
// are half credits, so the account starts with 100 credits.
Json default_state() {
  return {{"pricing_version", companion::CURRENT_PRICING_VERSION},
          {"accounts", Json::array({{{"email", "photographer@localhost"},
                                     {"plan", "local"},
                                     {"plan_name", "Local reference"},
                                     {"balance_credit_units", 200}}})},
          {"tokens", Json::object()},
          {"operations", Json::object()}};
}

// The object test must come first, because value() throws on any other JSON type. Entries of
// tokens and operations are not checked here, so their readers must check what they find.
bool well_formed(const Json& state) {
  if (!state.is_object() || !state.value("accounts", Json()).is_array() ||
      !state.value("tokens", Json()).is_object() ||
      !state.value("operations", Json()).is_object() ||
      !state.value("pricing_version", Json()).is_number_integer()) {
    return false;
  }
  for (const Json& account : state["accounts"]) {
    if (!account.is_object() || !account.value("email", Json()).is_string() ||
        !account.value("balance_credit_units", Json()).is_number_integer()) {
      return false;
    }
  }
  return true;
}

Json modes_of(int64_t version) {
  Json modes = Json::object();
  for (const auto& [mode, units] : companion::price_list(version)) {
    modes[mode] = {{"credit_units", units}, {"label", mode == "standard" ? "Standard" : "Turbo"}};
  }
  return modes;
}

Json prices_of(int64_t version) {
  Json prices = Json::object();
  for (const auto& [mode, units] : companion::price_list(version)) prices[mode] = units;
  return prices;
}

}  // namespace

// With two units to a credit, 6 gives the integer 3 and 7 gives the real 3.5.
Json credits_for(int64_t units) {
  return units % companion::CREDIT_UNIT_SCALE == 0
             ? Json(units / companion::CREDIT_UNIT_SCALE)
             : Json(double(units) / companion::CREDIT_UNIT_SCALE);
}

Ledger::Ledger(std::filesystem::path file) : file_(std::move(file)) {
  std::ifstream input(file_, std::ios::binary);
  if (!input) {
    // Only a missing file may start new books; one that exists but cannot be opened must not be
    // overwritten with defaults.
    if (std::filesystem::exists(file_)) throw std::runtime_error("The state file cannot be read.");
    state_ = default_state();
    save();
    return;
  }
  std::stringstream text;
  text << input.rdbuf();
  // Parsing without exceptions yields a discarded value for bad text, which is no object and so
  // fails well_formed below.
  state_ = Json::parse(text.str(), nullptr, false);
  Json defaults = default_state();
  if (state_.is_object()) {
    for (const auto& [name, value] : defaults.items()) {
      // Fills in absent top-level keys only, in memory; they reach the file with the next update.
      if (!state_.contains(name)) state_[name] = value;
    }
  }
  if (!well_formed(state_)) throw std::runtime_error("The state file is not a service state.");
}

void Ledger::prune() {
  const int64_t oldest = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count() -
                         OPERATION_RETENTION_SECONDS;
  Json& operations = state_["operations"];
  for (auto entry = operations.begin(); entry != operations.end();) {
    const Json updated = entry->value("updated", Json());
    // An operation without an integer "updated" has no known age and is kept.
    if (updated.is_number_integer() && updated.get<int64_t>() < oldest) {
      entry = operations.erase(entry);
    } else {
      ++entry;
    }
  }
}

void Ledger::save() const {
  // Written beside the file, synced, then renamed over it: a crash leaves the old books or the
  // new ones, never a torn file.
  std::filesystem::path temporary = file_;
  temporary += ".tmp";
  const std::string text = state_.dump() + "\n";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("The state file cannot be written.");
  bool written = true;
  // write may take only part of the text, so the loop resumes at the first unwritten byte. An
  // interrupted call is retried; any other error or a zero count ends the loop as a failure.
  for (size_t done = 0; written && done < text.size();) {
    const ssize_t put = ::write(fd, text.data() + done, text.size() - done);
    if (put < 0 && errno == EINTR) continue;
    written = put > 0;
    if (written) done += static_cast<size_t>(put);
  }
  // The mode given to open applies only when the file is created, so a leftover temporary file
  // gets its permissions set here. The sync must precede the rename, or the new name could point
  // to data not yet on disk.
  written = written && ::fchmod(fd, 0600) == 0 && ::fsync(fd) == 0;
  // close stands first so that the descriptor is released even after a failed write.
  written = ::close(fd) == 0 && written;
  if (!written || ::rename(temporary.c_str(), file_.c_str()) != 0) {
    throw std::runtime_error("The state file cannot be written.");
  }
  // Syncing the folder makes the rename itself durable. A bare file name has no parent path, hence
  // ".". Failure here is ignored, since the new file is already in place.
  const std::filesystem::path folder = file_.has_parent_path() ? file_.parent_path() : ".";
  const int directory = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory >= 0) {
    ::fsync(directory);
    ::close(directory);
  }
}

bool Ledger::has_account(const std::string& email) const {
  std::lock_guard lock(mutex_);
  for (const Json& account : state_["accounts"]) {
    if (account["email"] == email) return true;
  }
  return false;
}

std::string Ledger::first_email() const {
  std::lock_guard lock(mutex_);
  return state_["accounts"].empty() ? "" : state_["accounts"][0]["email"].get<std::string>();
}

std::string Ledger::issue_token(const std::string& email) {
  std::string token = companion::random_token(32);
  update([&](Json& state) { state["tokens"][vantrel::sha256_hex(token)] = email; });
  return token;
}

std::optional<std::string> Ledger::email_for(const std::string& token) const {
  std::lock_guard lock(mutex_);
  auto found = state_["tokens"].find(vantrel::sha256_hex(token));
  // Tokens' values are not verified on loading, so a non-string counts as an unknown token.
  if (found == state_["tokens"].end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

void Ledger::revoke(const std::string& token) {
  update([&](Json& state) { state["tokens"].erase(vantrel::sha256_hex(token)); });
}

// Answers JSON null when no account has this email.
Json Ledger::account_answer(const std::string& email) const {
  std::lock_guard lock(mutex_);
  for (const Json& account : state_["accounts"]) {
    if (account["email"] != email) continue;
    int64_t units = account["balance_credit_units"].get<int64_t>();
    Json answer = {{"email", email},
                   {"plan", account.value("plan", "local")},
                   {"plan_name", account.value("plan_name", "Local reference")}};
    answer["credits"] = credits_for(units);
    int64_t version = state_["pricing_version"].get<int64_t>();
    if (version == 0) return answer;
    answer["processing_modes"] = modes_of(version);
    answer["credit_unit_scale"] = companion::CREDIT_UNIT_SCALE;
    answer["pricing_version"] = version;
    answer["balance_credit_units"] = units;
    Json history = Json::object();
    // Lists the price lists before the current one: version 3 gives keys "1" and "2", version 1 an
    // empty object.
    for (int64_t older = 1; older < version; ++older) {
      history[std::to_string(older)] = prices_of(older);
    }
    answer["resume_pricing_versions"] = history;
    return answer;
  }
  return nullptr;
}

}  // namespace service
