/*
 * Serves profiles, typing notices and password changes on the stateful homeserver, and runs the
 * challenge rounds that guard a password change. The constructor registers the endpoints; their
 * handlers work on the same maps that setProfile, profile and isTyping give tests access to. A
 * password change passes its body check, then FakeInteractiveAuth::check, and only then reaches
 * setPassword. Stages done through visitInBrowser wait beside their session until a later request
 * names that session, when check merges them with the stages it verifies itself.
 */
#include "tests/support/stateful_homeserver_account.hpp"

#include <algorithm>

#include "matrix/src/utils/uri.hpp"

namespace tandrel::testing {

using nlohmann::json;

namespace {

constexpr const char* kClient = "/_matrix/client/v3";

Answer ok(const json& body = json::object()) { return Answer::json(200, body); }

Answer forbidden(const std::string& message) {
  return StatefulHomeserver::error(403, "M_FORBIDDEN", message);
}

}  // namespace

bool StatefulHomeserver::checkPassword(const std::string& userId,
                                       const std::string& password) const {
  const auto found = passwords_.find(userId);
  return found != passwords_.end() && found->second == password;
}

// An unknown user makes at() throw std::out_of_range, so this cannot create an account by
// accident. Tokens already issued stay as they are.
void StatefulHomeserver::setPassword(const std::string& userId, std::string password) {
  passwords_.at(userId) = std::move(password);
}

FakeAccountEndpoints::FakeAccountEndpoints(StatefulHomeserver& server) : server_(server) {
  using Auth = StatefulHomeserver::Auth;
  const std::string client = kClient;

  server_.addEndpoint("GET", client + "/profile/*", Auth::none, [this](FakeCall& call) {
    const auto found = profiles_.find(call.args[0]);
    if (found == profiles_.end()) {
      return StatefulHomeserver::error(404, "M_NOT_FOUND", "Profile was not found");
    }
    return ok(found->second);
  });
  server_.addEndpoint("PUT", client + "/profile/*/*", Auth::required, [this](FakeCall& call) {
    const auto& key = call.args[1];
    if (call.args[0] != call.session.userId) return forbidden("Cannot set another user's profile");
    if (!call.body.is_object() || !call.body.contains(key)) {
      return StatefulHomeserver::error(400, "M_MISSING_PARAM", "Missing key '" + key + "'");
    }
    // The subscript creates a null entry for a user without a profile, hence the object test
    // below. Only the key named in the path is copied: a PUT to ".../displayname" ignores an
    // "avatar_url" in the same body and keeps the stored one.
    auto& profile = profiles_[call.session.userId];
    if (!profile.is_object()) profile = json::object();
    profile[key] = call.body[key];
    return ok();
  });

  server_.addEndpoint("PUT", client + "/rooms/*/typing/*", Auth::required, [this](FakeCall& call) {
    if (call.args[1] != call.session.userId) return forbidden("Cannot set another user's typing");
    // The null default makes a missing "typing" and one of the wrong type fail the same test.
    if (!call.body.is_object() || !call.body.value("typing", json()).is_boolean()) {
      return StatefulHomeserver::error(400, "M_BAD_JSON", "Missing typing");
    }
    // The notice holds until the next PUT for this room and user; no timeout is read from the
    // body.
    typing_[{call.args[0], call.args[1]}] = call.body["typing"].get<bool>();
    return ok();
  });

  server_.addEndpoint("POST", client + "/account/password", Auth::required,
                      [this](FakeCall& call) { return changePassword(call); });
}

void FakeAccountEndpoints::setProfile(const FakeUser& user, json profile) {
  profiles_[user.id] = std::move(profile);
}

json FakeAccountEndpoints::profile(const std::string& userId) const {
  const auto found = profiles_.find(userId);
  return found == profiles_.end() ? json() : found->second;
}

bool FakeAccountEndpoints::isTyping(const FakeRoom& room, const FakeUser& user) const {
  const auto found = typing_.find({room.id, user.id});
  return found != typing_.end() && found->second;
}

// `error` is merged last, so a failed stage adds its errcode beside the flows and the session, and
// the client can try again within that session.
Answer FakeInteractiveAuth::challenge(const std::string& session,
                                      const std::vector<std::string>& completed, json error) {
  ++challenges;
  json flowList = json::array();
  for (const auto& stages : flows) flowList.push_back({{"stages", stages}});
  json body = {{"flows", flowList}, {"params", params}, {"session", session}};
  if (!completed.empty()) body["completed"] = completed;
  body.update(error);
  return Answer::json(401, body);
}

std::optional<Answer> FakeInteractiveAuth::check(const FakeCall& call) {
  const auto auth = call.body.is_object() ? call.body.value("auth", json()) : json();
  const auto session = auth.is_object() ? auth.value("session", json()) : json();
  // No auth, a session that is not a string and an id not in progress all lead to end() and so to
  // a fresh session ("uia1", then "uia2"), whatever stage the request carried. Past that branch
  // `auth` is known to be an object.
  const auto known = session.is_string() ? sessions_.find(session.get<std::string>())
                                         : sessions_.end();
  if (known == sessions_.end()) {
    const auto id = "uia" + std::to_string(++nextSession_);
    // The bare subscript inserts the session with no completed stages.
    sessions_[id];
    return challenge(id, {});
  }

  auto& completed = known->second;
  const auto add = [&completed](const std::string& stage) {
    if (std::find(completed.begin(), completed.end(), stage) == completed.end()) completed.push_back(stage);
  };
  const auto type = auth.value("type", "");
  if (type == "m.login.password") {
    const auto identifier = auth.value("identifier", json::object());
    // The identifier must hold the full user id; "alice" does not match "@alice:localhost".
    const bool self = identifier.value("type", "") == "m.id.user" &&
                      identifier.value("user", "") == call.session.userId;
    // A wrong password leaves the session open and its completed stages in place.
    if (!self || !server_.checkPassword(call.session.userId, auth.value("password", ""))) {
      return challenge(known->first, completed,
                       {{"errcode", "M_FORBIDDEN"}, {"error", "Invalid password"}});
    }
    add(type);
  } else if (type == "m.login.dummy") {
    add(type);
  }
  // What was done on a web page counts once the client comes back with the
  // session, with the stage named or without a type.
  for (const auto& stage : doneInBrowser_[known->first]) {
    if (type.empty() || type == stage) add(stage);
  }
  // One complete flow is enough: with flows {{a, b}, {c}}, having done a alone fails and c alone
  // passes. An empty flow passes as soon as the session is known.
  const bool done = std::any_of(flows.begin(), flows.end(), [&](const auto& flow) {
    return std::all_of(flow.begin(), flow.end(), [&](const std::string& stage) {
      return std::find(completed.begin(), completed.end(), stage) != completed.end();
    });
  });
  if (!done) return challenge(known->first, completed);
  // This reads the key through `known`, so it must come before the erase below, which also ends
  // the `completed` reference.
  doneInBrowser_.erase(known->first);
  sessions_.erase(known);
  return std::nullopt;
}

bool FakeInteractiveAuth::visitInBrowser(const std::string& address) {
  if (params.is_object()) {
    for (const auto& [stage, stageParams] : params.items()) {
      if (!stageParams.is_object() || stageParams.value("url", json()) != address) continue;
      // Only sessions open at this moment are marked; one opened later needs another visit. The
      // result is true even when none is open.
      for (const auto& [session, completed] : sessions_) doneInBrowser_[session].insert(stage);
      return true;
    }
  }
  const auto uri = matrix::Uri::tryParse(address);
  if (!uri || address.rfind(server_.baseUrl(), 0) != 0) return false;
  const auto segments = uri->pathSegments();
  const std::vector<std::string> prefix = {"_matrix", "client", "v3", "auth"};
  if (segments.size() != 7 || !std::equal(prefix.begin(), prefix.end(), segments.begin()) ||
      segments[5] != "fallback" || segments[6] != "web") {
    return false;
  }
  const auto session = uri->queryParameter("session");
  if (!session || !sessions_.contains(*session)) return false;
  // The stage is only noted here; check() counts it when the client returns with the session.
  doneInBrowser_[*session].insert(segments[4]);
  return true;
}

Answer FakeAccountEndpoints::changePassword(FakeCall& call) {
  // Tested before authentication, so a malformed request neither opens a session nor counts as a
  // challenge.
  if (!call.body.is_object() || !call.body.value("new_password", json()).is_string()) {
    return StatefulHomeserver::error(400, "M_MISSING_PARAM", "Missing new_password");
  }
  if (auto challenge = passwordAuth_.check(call)) return std::move(*challenge);
  server_.setPassword(call.session.userId, call.body["new_password"]);
  return ok();
}

}  // namespace tandrel::testing
