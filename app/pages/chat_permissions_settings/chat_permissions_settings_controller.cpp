#include "app/pages/chat_permissions_settings/chat_permissions_settings_controller.hpp"

#include "app/widgets/member_actions_popup_menu.hpp"
#include "app/widgets/page_dialogs.hpp"
#include "app/widgets/permission_slider_dialog.hpp"
#include "l10n/l10n.hpp"
#include "matrix/api/generated/endpoint.hpp"
#include "matrix/api/model/sync_update.hpp"
#include "matrix/api/utils/logs.hpp"
#include "matrix/src/client.hpp"
#include "matrix/src/room.hpp"

namespace tandrel::app {
namespace {

constexpr const char* kPowerLevels = "m.room.power_levels";
constexpr const char* kCallMember = "org.matrix.msc3401.call.member";

std::optional<std::int64_t> integer(const nlohmann::ordered_json& value) {
  if (!value.is_number_integer()) return std::nullopt;
  return value.get<std::int64_t>();
}

// The answer brings a new power-levels event of the room in its timeline.
bool bringsPowerLevels(const matrix::SyncUpdate& update, const std::string& roomId) {
  if (!update.rooms || !update.rooms->join) return false;
  auto room = update.rooms->join->find(roomId);
  if (room == update.rooms->join->end() || !room->second.timeline || !room->second.timeline->events) return false;
  for (const auto& event : *room->second.timeline->events) {
    if (event.type == kPowerLevels) return true;
  }
  return false;
}

constexpr matrix::EndpointPathOf<std::string, std::string, std::string> kStatePath{
    "_matrix/client/v3/rooms/{}/state/{}/{}"};

// Sent as the page holds it: the room's own record of the event sorts its keys.
async::Future<std::string> putPowerLevels(std::shared_ptr<matrix::Client> client, std::string roomId,
                                          nlohmann::ordered_json content) {
  const nlohmann::json answer = co_await matrix::Endpoint::put(kStatePath, roomId, std::string(kPowerLevels), std::string())
                                    .body(std::move(content))
                                    .send(*client);
  co_return answer.value("event_id", "");
}

}  // namespace

PowerLevelRole powerLevelRole(std::int64_t level) {
  if (level == kOwnerPowerLevel) return PowerLevelRole::owner;
  if (level < 50) return PowerLevelRole::user;
  if (level < 100) return PowerLevelRole::moderator;
  return PowerLevelRole::admin;
}

ChatPermissionsSettingsController::ChatPermissionsSettingsController(std::shared_ptr<matrix::Client> client,
                                                                     std::string roomId,
                                                                     std::shared_ptr<const l10n::L10n> l10n)
    : client_(std::move(client)), roomId_(std::move(roomId)), l10n_(std::move(l10n)) {
  if (client_) {
    onChanged_ = client_->syncStream.stream().listen([this](const matrix::SyncUpdate& update) {
      if (!bringsPowerLevels(update, roomId_)) return;
      refresh();
      fetchOrdered();
    });
  }
  refresh();
  fetchOrdered();
}

ChatPermissionsSettingsController::~ChatPermissionsSettingsController() = default;

std::shared_ptr<matrix::Room> ChatPermissionsSettingsController::room() const {
  return client_ ? client_->getRoomById(roomId_) : nullptr;
}

bool ChatPermissionsSettingsController::hasRoom() const { return room() != nullptr; }

void ChatPermissionsSettingsController::fetchOrdered() {
  if (!client_ || !room()) return;
  spawn([this]() -> async::Future<void> {
    std::optional<nlohmann::ordered_json> content;
    try {
      content = nlohmann::ordered_json::parse(co_await client_->callEndpointText(
          matrix::Endpoint::get(kStatePath, roomId_, std::string(kPowerLevels), std::string())));
    } catch (const std::exception& error) {
      // The rows stay in the stored order.
      matrix::Logs::instance().d("Unable to load the power levels in their order", error.what());
      co_return;
    }
    if (!content->is_object()) co_return;
    ordered_ = std::move(content);
    refresh();
  });
}

nlohmann::ordered_json ChatPermissionsSettingsController::orderedContent(const nlohmann::json& content) const {
  // The server's copy only while it is the content the room holds: an older
  // answer must not bring back levels a sync has changed since.
  if (ordered_ && nlohmann::json(*ordered_) == content) return *ordered_;
  return content;
}

std::string ChatPermissionsSettingsController::label(const std::optional<std::string>& category,
                                                     const std::string& key, const l10n::L10n& l10n) {
  if (!category) {
    if (key == "users_default") return std::string(l10n.defaultPermissionLevel());
    if (key == "events_default") return std::string(l10n.sendMessages());
    if (key == "state_default") return std::string(l10n.changeGeneralChatSettings());
    if (key == "ban") return std::string(l10n.banFromChat());
    if (key == "kick") return std::string(l10n.kickFromChat());
    if (key == "redact") return std::string(l10n.deleteMessage());
    if (key == "invite") return std::string(l10n.inviteOtherUsers());
  } else if (*category == "notifications") {
    if (key == "room") return std::string(l10n.sendRoomNotifications());
  } else if (*category == "events") {
    if (key == "m.room.name") return std::string(l10n.changeTheNameOfTheGroup());
    if (key == "m.room.topic") return std::string(l10n.changeTheDescriptionOfTheGroup());
    if (key == "m.room.power_levels") return std::string(l10n.changeTheChatPermissions());
    if (key == "m.room.history_visibility") return std::string(l10n.changeTheVisibilityOfChatHistory());
    if (key == "m.room.canonical_alias") return std::string(l10n.changeTheCanonicalRoomAlias());
    if (key == "m.room.avatar") return std::string(l10n.editRoomAvatar());
    if (key == "m.room.tombstone") return std::string(l10n.replaceRoomWithNewerVersion());
    if (key == "m.room.encryption") return std::string(l10n.enableEncryption());
    if (key == "m.room.server_acl") return std::string(l10n.editBlockedServers());
    if (key == kCallMember) return "Create or join a group call";
  }
  return key;
}

ChatPermissionsSettingsController::Rows ChatPermissionsSettingsController::rowsOf(
    const nlohmann::ordered_json* content, bool canEdit, const l10n::L10n& l10n) {
  Rows rows;
  const auto row = [&](std::string key, std::int64_t level, std::optional<std::string> category) {
    auto text = label(category, key, l10n);
    return PermissionRow{std::move(key), level, std::move(category), canEdit, std::move(text)};
  };
  const nlohmann::ordered_json empty = nlohmann::ordered_json::object();
  const auto& levels = content && content->is_object() ? *content : empty;
  for (const auto& [key, value] : levels.items()) {
    if (auto level = integer(value)) rows.chat.push_back(row(key, *level, std::nullopt));
  }
  std::int64_t room = 0;
  if (auto notifications = levels.find("notifications");
      notifications != levels.end() && notifications->is_object()) {
    if (auto found = notifications->find("room"); found != notifications->end()) room = integer(*found).value_or(0);
  }
  rows.notifications.push_back(row("room", room, "notifications"));
  if (auto events = levels.find("events"); events != levels.end() && events->is_object()) {
    std::vector<PermissionRow> eventRows;
    bool valid = true;
    for (const auto& [type, value] : events->items()) {
      if (value.is_null()) continue;
      auto level = integer(value);
      if (!level) {
        valid = false;
        break;
      }
      eventRows.push_back(row(type, *level, "events"));
    }
    if (valid) rows.events = std::move(eventRows);
  }
  const bool hasCall = std::any_of(rows.events.begin(), rows.events.end(),
                                   [](const PermissionRow& r) { return r.permissionKey == kCallMember; });
  if (!hasCall) {
    std::int64_t stateDefault = 50;
    if (auto found = levels.find("state_default"); found != levels.end()) stateDefault = integer(*found).value_or(50);
    rows.events.push_back(row(kCallMember, stateDefault, "events"));
  }
  return rows;
}

std::vector<PermissionMenuItem> ChatPermissionsSettingsController::menuItems(std::int64_t level,
                                                                             const l10n::L10n& l10n) {
  const std::int64_t user = level < 50 ? level : 0;
  const std::int64_t moderator = level >= 50 && level < 100 ? level : 50;
  const std::int64_t admin = level >= 100 ? level : 100;
  return {{l10n.userLevel(user), user},
          {l10n.moderatorLevel(moderator), moderator},
          {l10n.adminLevel(admin), admin},
          {std::string(l10n.custom()), std::nullopt}};
}

void ChatPermissionsSettingsController::refresh() {
  auto room = this->room();
  Rows rows;
  if (room) {
    auto state = room->getState(kPowerLevels, "");
    std::optional<nlohmann::ordered_json> content;
    if (state) content = orderedContent(state->content);
    rows = rowsOf(content ? &*content : nullptr, room->canChangeStateEvent(kPowerLevels), *l10n_);
  }
  const auto key = [](const PermissionRow& row) { return row.permissionKey; };
  chatRows_.reconcile(std::move(rows.chat), key);
  notificationRows_.reconcile(std::move(rows.notifications), key);
  eventRows_.reconcile(std::move(rows.events), key);
  notifyChanged();
}

void ChatPermissionsSettingsController::editPowerLevel(std::string key, std::int64_t currentLevel,
                                                       std::optional<std::int64_t> chosen,
                                                       std::optional<std::string> category) {
  spawn([this, key = std::move(key), currentLevel, chosen,
         category = std::move(category)]() mutable -> async::Future<void> {
    auto room = this->room();
    if (!room) co_return;
    if (!room->canSendEvent(kPowerLevels)) {
      snackBar_.emit(std::string(l10n_->noPermission()));
      co_return;
    }
    if (!chosen) chosen = co_await showPermissionChooser(dialogs(), l10n_, currentLevel);
    if (!chosen) co_return;
    room = this->room();
    auto state = room ? room->getState(kPowerLevels, "") : nullptr;
    if (!state) co_return;
    // A copy in the content's own order, with one entry changed.
    nlohmann::ordered_json content = orderedContent(state->content);
    if (!category) {
      content[key] = *chosen;
    } else {
      if (!content.contains(*category) || !content[*category].is_object()) {
        content[*category] = nlohmann::ordered_json::object();
      }
      content[*category][key] = *chosen;
    }
    co_await dialogs().load<std::string>({.future = [client = client_, roomId = roomId_, content] {
      return putPowerLevels(client, roomId, content);
    }});
  });
}

}  // namespace tandrel::app
