#include "service/ledger.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "companion/protocol/encoding.h"
#include "companion/protocol/processing.h"
#include "vantrel/digest.h"

namespace service {
namespace {

Json default_state() {
  return {{"pricing_version", companion::CURRENT_PRICING_VERSION},
          {"accounts", Json::array({{{"email", "photographer@localhost"},
                                     {"plan", "local"},
                                     {"plan_name", "Local reference"},
                                     {"balance_credit_units", 200}}})},
          {"tokens", Json::object()},
          {"operations", Json::object()}};
}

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

Json credits_for(int64_t units) {
  return units % companion::CREDIT_UNIT_SCALE == 0
             ? Json(units / companion::CREDIT_UNIT_SCALE)
             : Json(double(units) / companion::CREDIT_UNIT_SCALE);
}

Ledger::Ledger(std::filesystem::path file) : file_(std::move(file)) {
  std::ifstream input(file_, std::ios::binary);
  if (!input) {
    if (std::filesystem::exists(file_)) throw std::runtime_error("The state file cannot be read.");
    state_ = default_state();
    save();
    return;
  }
  std::stringstream text;
  text << input.rdbuf();
  state_ = Json::parse(text.str(), nullptr, false);
  Json defaults = default_state();
  if (state_.is_object()) {
    for (const auto& [name, value] : defaults.items()) {
      if (!state_.contains(name)) state_[name] = value;
    }
  }
  if (!well_formed(state_)) throw std::runtime_error("The state file is not a service state.");
}

void Ledger::save() const {
  std::filesystem::path temporary = file_;
  temporary += ".tmp";
  {
    std::ofstream output(temporary, std::ios::binary | std::ios::trunc);
    output << state_.dump(2) << '\n';
    if (!output.flush()) throw std::runtime_error("The state file cannot be written.");
  }
  std::filesystem::permissions(
      temporary, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::filesystem::rename(temporary, file_);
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
  if (found == state_["tokens"].end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

void Ledger::revoke(const std::string& token) {
  update([&](Json& state) { state["tokens"].erase(vantrel::sha256_hex(token)); });
}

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
    for (int64_t older = 1; older < version; ++older) {
      history[std::to_string(older)] = prices_of(older);
    }
    answer["resume_pricing_versions"] = history;
    return answer;
  }
  return nullptr;
}

Json Ledger::snapshot() const {
  std::lock_guard lock(mutex_);
  return state_;
}

}  // namespace service
