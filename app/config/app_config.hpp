#pragma once

// Built-in configuration: fixed at build time (see app/CMakeLists.txt), not
// settings the user can edit.

#include <string_view>

namespace tandrel::app {

struct AppConfig {
  // The host name of the built-in default homeserver.
  static constexpr std::string_view defaultHomeserver = TANDREL_DEFAULT_HOMESERVER;
  // The product's web site; the logo, privacy and terms addresses hang off it.
  static constexpr std::string_view website = TANDREL_WEBSITE_URL;
  static constexpr std::string_view pushNotificationsGatewayUrl = TANDREL_PUSH_GATEWAY_URL;
  // The issue tracker's page for a new issue (error reports).
  static constexpr std::string_view newIssueUrl = TANDREL_NEW_ISSUE_URL;
  // The issue tracker's search API (its "/search/issues") and the project there.
  static constexpr std::string_view issueSearchApi = TANDREL_ISSUE_SEARCH_API;
  static constexpr std::string_view issueRepository = TANDREL_ISSUE_REPOSITORY;
  // The forge whose latest release the update check reads, and the project there.
  static constexpr std::string_view updateServer = TANDREL_UPDATE_SERVER;
  static constexpr std::string_view updateRepository = TANDREL_UPDATE_REPOSITORY;
  // The JSON list of recommended homeservers shown at sign-in.
  static constexpr std::string_view homeserverList = TANDREL_HOMESERVER_LIST_URL;
};

}  // namespace tandrel::app
