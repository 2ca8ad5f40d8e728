// Starting key verifications (the device-key lists' door into the encryption).

#include <algorithm>
#include <stdexcept>

#include "matrix/encryption/encryption.hpp"
#include "matrix/src/client.hpp"
#include "matrix/src/room.hpp"

namespace matrix {

using tandrel::async::Future;

// Takes one of two paths. With a device id, or for the own user, the request is addressed to
// devices; otherwise it runs in a direct chat, which is searched for first and created if none
// fits.
Future<std::shared_ptr<KeyVerification>> Client::startVerification(std::string userId,
                                                                   std::optional<std::string> deviceId) {
  if (!encryption_) {
    throw std::logic_error(deviceId ? "setVerification called with disabled encryption" : "Encryption not enabled");
  }
  // The local copy keeps the whole coroutine on one encryption object, even if the member changes
  // during an await.
  auto encryption = encryption_;
  auto& verifications = encryption->keyVerificationManager();
  if (deviceId || userId == userID) {
    // A request to the own user goes to every own device at once.
    auto verification = verifications.make(userId, deviceId ? *deviceId : "*");
    // If start fails, the exception leaves here and the request is not registered.
    co_await verification->start();
    verifications.addRequest(verification);
    co_return verification;
  }
  std::optional<std::string> roomId;
  const auto directs = directChats();
  if (const auto ids = directs.find(userId); ids != directs.end()) {
    for (const auto& id : ids->second) {
      const auto room = getRoomById(id);
      if (!room) continue;
      // A missing invited count is taken as 0 and a missing joined count as 1. One invited and two
      // joined make 3, so that room is skipped before its members are read.
      const auto& summary = room->summary;
      if (summary.mInvitedMemberCount.value_or(0) + summary.mJoinedMemberCount.value_or(1) > 2) continue;
      const auto members = room->getParticipants({Membership::invite, Membership::join});
      if (std::all_of(members.begin(), members.end(), [&](const User& member) {
            const auto id = member.id().empty() ? std::string("@unknown:unknown") : member.id();
            return id == userId || id == userID;
          })) {
        roomId = id;
        break;
      }
    }
  }
  if (!roomId) {
    // The search above has already ruled out the known chats, so startDirectChat is told not to
    // look again.
    StartDirectChatOptions options;
    options.waitForSync = false;
    options.skipExistingChat = true;
    roomId = co_await startDirectChat(userId, options);
  }
  // Registered by its first sent event, whose id it takes.
  auto verification = verifications.make(userId, std::nullopt, *roomId);
  co_await verification->start();
  co_return verification;
}

}  // namespace matrix
