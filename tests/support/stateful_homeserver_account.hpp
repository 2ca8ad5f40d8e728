#pragma once

// Profiles, typing notices and password changes for the
// stateful homeserver, added through its extension hooks. Build it right
// after the server; it must live as long as the server answers requests.
//
//   StatefulHomeserver hs;
//   FakeAccountEndpoints account(hs);
//   account.setProfile(bob, {{"displayname", "Bob"}});

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/stateful_homeserver.hpp"

namespace tandrel::testing {

// Interactive authentication of one kind of request. Like a strict server,
// it takes a stage only within a session it handed out, so a first request
// always gets the challenge. It knows "m.login.password" (the caller's own
// user and password), "m.login.dummy", and any other stage once it was done
// on its web page (visitInBrowser).
class FakeInteractiveAuth {
 public:
  explicit FakeInteractiveAuth(const StatefulHomeserver& server) : server_(server) {}

  // None once the request's "auth" completes one of `flows` (its session
  // then ends); otherwise the 401 challenge to answer with.
  std::optional<Answer> check(const FakeCall& call);

  // A person opens `address` in a browser and does what the page asks: the
  // server's fallback page of a stage ("/_matrix/client/v3/auth/<stage>/
  // fallback/web?session=<id>") completes that stage of that session; the
  // "url" of a stage in `params` completes it in every open session. False
  // for any other address.
  bool visitInBrowser(const std::string& address);

  std::vector<std::vector<std::string>> flows = {{"m.login.password"}};
  // The "params" of each challenge, by stage.
  nlohmann::json params = nlohmann::json::object();
  // Challenges answered so far.
  int challenges = 0;

 private:
  Answer challenge(const std::string& session, const std::vector<std::string>& completed,
                   nlohmann::json error = nlohmann::json::object());

  const StatefulHomeserver& server_;
  // Sessions in progress: id -> completed stages.
  std::map<std::string, std::vector<std::string>> sessions_;
  // Stages done on a web page, by session.
  std::map<std::string, std::set<std::string>> doneInBrowser_;
  int nextSession_ = 0;
};

class FakeAccountEndpoints {
 public:
  explicit FakeAccountEndpoints(StatefulHomeserver& server);
  FakeAccountEndpoints(const FakeAccountEndpoints&) = delete;
  FakeAccountEndpoints& operator=(const FakeAccountEndpoints&) = delete;

  // The global profile ("displayname", "avatar_url"); a user without one
  // gets 404 from the profile endpoint.
  void setProfile(const FakeUser& user, nlohmann::json profile);
  // Null when the user has none.
  nlohmann::json profile(const std::string& userId) const;
  // By the user's last typing notice in the room.
  bool isTyping(const FakeRoom& room, const FakeUser& user) const;

  // The flows a password change offers, the "params" of its challenges,
  // and its stages done on a web page.
  std::vector<std::vector<std::string>>& passwordFlows = passwordAuth_.flows;
  nlohmann::json& uiaParams = passwordAuth_.params;
  bool visitInBrowser(const std::string& address) { return passwordAuth_.visitInBrowser(address); }

 private:
  Answer changePassword(FakeCall& call);

  StatefulHomeserver& server_;
  FakeInteractiveAuth passwordAuth_{server_};
  std::map<std::string, nlohmann::json> profiles_;
  std::map<std::pair<std::string, std::string>, bool> typing_;  // (room, user)
};

}  // namespace tandrel::testing
