/*
 * Holds the servers a user can pick from and the one picked, and starts the connection to it. The
 * constructor starts a fetch; fetch() stores the list and hands over to filterHomeservers(), which
 * rebuilds the shown entries from publicHomeservers_ and filterText_ and notifies the view. Typing
 * takes the same path through setFilterText(), without a new fetch. The fetch, the filter and the
 * user's choice all write selected_, and connect() acts on it only while it is among the shown
 * entries.
 */
#include "app/pages/sign_in/sign_in_view_model.hpp"

#include <glib.h>

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/config/app_config.hpp"
#include "app/config/setting_keys.hpp"
#include "app/utils/sign_in_flows/connect_to_homeserver_flow.hpp"
#include "app/widgets/matrix_state.hpp"
#include "matrix/api/utils/json_parse.hpp"
#include "matrix/api/utils/logs.hpp"
#include "matrix/src/client.hpp"
#include "matrix/src/utils/http_client.hpp"

namespace tandrel::app {

namespace {

std::string lowerCase(std::string_view text) {
  gchar* lower = g_utf8_strdown(text.data(), static_cast<gssize>(text.size()));
  std::string result = lower;
  g_free(lower);
  return result;
}

// Text of blanks alone gives an empty string, which filters nothing out. For "  a.org\n" the first
// kept index is 2 and the last 6, so 6 - 2 + 1 = 5 characters stay.
std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// Typed text that names a server rather than searching for one.
bool looksLikeAddress(const std::string& query) {
  // "matrix" has no dot and only searches, while "localhost" passes this part of the test without
  // one.
  return query.size() >= 3 && (query.find('.') != std::string::npos || query.ends_with("localhost")) &&
         matrix::Uri::tryParse(query).has_value();
}

}  // namespace

SignInViewModel::SignInViewModel(SignInEnvironment environment, bool signUp)
    : environment_(std::move(environment)), signUp_(signUp) {
  refreshPublicHomeservers();
}

SignInViewModel::~SignInViewModel() = default;

// Compares the whole entry, so a choice the filter has hidden stays in selected_ but cannot be
// connected to until it is shown again.
bool SignInViewModel::canContinue() const {
  if (!selected_) return false;
  const auto& shown = filtered_.items();
  return std::any_of(shown.begin(), shown.end(), [&](const auto& entry) { return entry.data == *selected_; });
}

void SignInViewModel::setFilterText(std::string text) {
  // Filtering again on the same text would put a typed address back over a row the user has chosen
  // since.
  if (text == filterText_) return;
  filterText_ = std::move(text);
  filterHomeservers();
}

void SignInViewModel::selectHomeserver(PublicHomeserverData entry) {
  selected_ = std::move(entry);
  notifyChanged();
}

void SignInViewModel::setLoginLoading(std::optional<LoginProgress> progress) {
  loginLoading_ = std::move(progress);
  notifyChanged();
}

void SignInViewModel::connect() {
  if (!canContinue() || connecting()) return;
  // The entry is copied into the task, so a later change of selected_ does not reach a connection
  // under way.
  spawn([this, entry = *selected_] {
    return connectToHomeserverFlow(entry, environment_, dialogs(),
                                   [this](LoginProgress progress) { setLoginLoading(std::move(progress)); }, signUp_);
  });
}

void SignInViewModel::refreshPublicHomeservers() {
  spawn([this] { return fetch(); });
}

async::Future<void> SignInViewModel::fetch() {
  fetch_ = Fetch::waiting;
  notifyChanged();
  const auto defaultEntry = PublicHomeserverData::named(AppSettings::defaultHomeserver.value());
  std::exception_ptr failure;
  try {
    auto client = co_await environment_.state->getLoginClient();
    const auto answer = co_await client->httpClient->get(std::string(AppConfig::homeserverList));
    auto entries = PublicHomeserverData::listFromJson(matrix::parseJson<nlohmann::json>(answer.bodyText()));
    if (signUp_) std::erase_if(entries, [](const auto& entry) { return !entry.regMethod; });
    // With no entry of the default's name, or with several, the default goes in front. Either way
    // at least one entry has that name afterwards, so the find_if below cannot give end().
    if (std::count_if(entries.begin(), entries.end(), [&](const auto& e) { return e.name == defaultEntry.name; }) != 1) {
      entries.insert(entries.begin(), defaultEntry);
    }
    // The default is one click away: it is chosen until the user chooses.
    if (!selected_) {
      selected_ = *std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.name == defaultEntry.name; });
    }
    publicHomeservers_ = std::move(entries);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    matrix::Logs::instance().w("Unable to fetch public homeservers...", matrix::describeException(failure));
    // The list shrinks to the default alone, so an earlier choice from it would no longer be shown
    // and canContinue() would refuse it.
    selected_ = defaultEntry;
    publicHomeservers_ = {defaultEntry};
  }
  // Set before filtering, whose notification then tells of the new state and the new rows
  // together.
  fetch_ = Fetch::done;
  filterHomeservers();
}

void SignInViewModel::filterHomeservers() {
  const auto query = lowerCase(trimmed(filterText_));
  std::vector<ShownHomeserver> shown;
  for (std::size_t i = 0; i < publicHomeservers_.size(); ++i) {
    const auto& entry = publicHomeservers_[i];
    // An empty query is found in every name, so all named entries are shown; an entry without a
    // name never is.
    if (entry.name && lowerCase(*entry.name).find(query) != std::string::npos) shown.push_back({i, entry});
  }
  if (looksLikeAddress(query)) {
    auto named = std::find_if(shown.begin(), shown.end(), [&](const auto& e) { return e.data.name == query; });
    if (named == shown.end()) {
      shown.push_back({std::nullopt, PublicHomeserverData::named(query)});
      named = std::prev(shown.end());
    }
    // The server whose address was typed is the one to connect to.
    selected_ = named->data;
  }
  // The key is the entry's index in the fetched list. The typed address has none and takes -1,
  // which no index can equal; at most one such entry is added.
  filtered_.reconcile(std::move(shown), [](const ShownHomeserver& entry) {
    return entry.source ? static_cast<std::int64_t>(*entry.source) : std::int64_t{-1};
  });
  notifyChanged();
}

}  // namespace tandrel::app
