#pragma once

// The online key backup for the stateful homeserver: backup versions per
// user (create, read the current one or one by id, delete) and their
// sessions (upload, read all, a room's or one), with the count and etag a
// server reports. An upload keeps the better of two copies of a session as
// the Matrix rules say (verified, then lower first index, then fewer
// forwards) and is refused for any version but the current one. Like a real
// server it cannot read what it keeps. Build it right after the server; it
// must live as long as the server answers requests.
//
//   StatefulHomeserver hs;
//   FakeKeyBackup backup(hs);
//   ... a client uploads ...
//   backup.sessions(alice.id, *backup.currentVersion(alice.id));

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/stateful_homeserver.hpp"

namespace tandrel::testing {

class FakeKeyBackup {
 public:
  explicit FakeKeyBackup(StatefulHomeserver& server);
  FakeKeyBackup(const FakeKeyBackup&) = delete;
  FakeKeyBackup& operator=(const FakeKeyBackup&) = delete;

  // As a client's request would, without HTTP; the new version.
  std::string createVersion(const std::string& userId, nlohmann::json authData,
                            std::string algorithm = "m.megolm_backup.v1.curve25519-aes-sha2");
  void deleteVersion(const std::string& userId, const std::string& version);
  // The newest version not deleted.
  std::optional<std::string> currentVersion(const std::string& userId) const;
  // The version as the server describes it (algorithm, auth_data, count,
  // etag, version); none when unknown or deleted.
  std::optional<nlohmann::json> versionRecord(const std::string& userId, const std::string& version) const;
  // Room id -> session id -> the session's record, as held.
  std::map<std::string, std::map<std::string, nlohmann::json>> sessions(const std::string& userId,
                                                                       const std::string& version) const;
  std::size_t count(const std::string& userId, const std::string& version) const;
  // The number of sessions in each accepted upload, in order.
  std::vector<std::size_t> uploads;

 private:
  struct Version {
    std::string algorithm;
    nlohmann::json authData;
    std::map<std::string, std::map<std::string, nlohmann::json>> sessions;
    std::int64_t etag = 0;
    bool deleted = false;
  };

  Answer create(FakeCall& call);
  Answer current(FakeCall& call) const;
  Answer byId(FakeCall& call) const;
  Answer remove(FakeCall& call);
  Answer put(FakeCall& call);
  Answer get(FakeCall& call) const;
  // The version the call's "version" parameter names; none when unknown.
  const Version* requested(const FakeCall& call) const;
  const Version* find(const std::string& userId, const std::string& version) const;
  nlohmann::json describe(const std::string& version, const Version& held) const;
  static std::size_t countOf(const Version& version);

  StatefulHomeserver& server_;
  // user id -> version number -> version
  std::map<std::string, std::map<std::int64_t, Version>> versions_;
  std::int64_t lastVersion_ = 0;
};

}  // namespace tandrel::testing
