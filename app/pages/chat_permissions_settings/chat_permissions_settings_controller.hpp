#pragma once

// The permissions page of a room, without GTK: the levels its power-levels
// content asks for each kind of action, in three lists (top-level entries,
// the room notification, the event types), redrawn when a sync brings a new
// power-levels event, and the change of one level.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/widgets/list_model.hpp"
#include "app/widgets/page_controller.hpp"
#include "matrix/src/utils/async/stream.hpp"

namespace matrix {
class Client;
class Room;
}

namespace tandrel::l10n {
class L10n;
}

namespace tandrel::app {

// The role a level stands for.
enum class PowerLevelRole { user, moderator, admin, owner };
PowerLevelRole powerLevelRole(std::int64_t level);

struct PermissionRow {
  std::string permissionKey;
  std::int64_t permission = 0;
  // None for a top-level entry; "notifications" or "events".
  std::optional<std::string> category;
  bool canEdit = false;
  std::string label;
  bool operator==(const PermissionRow&) const = default;
};

// One item of a row's level menu: its label and level (none: "Custom").
struct PermissionMenuItem {
  std::string label;
  std::optional<std::int64_t> level;
  bool operator==(const PermissionMenuItem&) const = default;
};

class ChatPermissionsSettingsController : public PageController {
 public:
  ChatPermissionsSettingsController(std::shared_ptr<matrix::Client> client, std::string roomId,
                                    std::shared_ptr<const l10n::L10n> l10n);
  ~ChatPermissionsSettingsController() override;

  const std::string& roomId() const { return roomId_; }
  // The client has no such room: the page says "No rooms found…".
  bool hasRoom() const;
  ListModel<PermissionRow>& chatRows() { return chatRows_; }
  ListModel<PermissionRow>& notificationRows() { return notificationRows_; }
  ListModel<PermissionRow>& eventRows() { return eventRows_; }

  // The rows of a power-levels content, in its key order (none: the room has
  // no power-levels event), each editable or not.
  struct Rows {
    std::vector<PermissionRow> chat, notifications, events;
  };
  static Rows rowsOf(const nlohmann::ordered_json* content, bool canEdit, const l10n::L10n& l10n);
  // The label of a row by category and key.
  static std::string label(const std::optional<std::string>& category, const std::string& key,
                           const l10n::L10n& l10n);
  // A row's menu for its current level, in order: user, moderator, admin, custom.
  static std::vector<PermissionMenuItem> menuItems(std::int64_t level, const l10n::L10n& l10n);

  // The level chosen in a row's menu (none: "Custom", which asks for one).
  void editPowerLevel(std::string key, std::int64_t currentLevel, std::optional<std::int64_t> chosen,
                      std::optional<std::string> category = std::nullopt);

  // A text for the snack bar (a refusal).
  sigc::signal<void(std::string)>& signal_snackBar() { return snackBar_; }

 private:
  std::shared_ptr<matrix::Room> room() const;
  void refresh();
  // The power levels as the server sends them: the room keeps state with
  // its keys sorted, the page shows and writes them in the server's order.
  void fetchOrdered();
  nlohmann::ordered_json orderedContent(const nlohmann::json& content) const;

  std::shared_ptr<matrix::Client> client_;
  std::string roomId_;
  std::shared_ptr<const l10n::L10n> l10n_;
  ListModel<PermissionRow> chatRows_;
  ListModel<PermissionRow> notificationRows_;
  ListModel<PermissionRow> eventRows_;
  sigc::signal<void(std::string)> snackBar_;
  std::optional<nlohmann::ordered_json> ordered_;
  async::StreamSubscription onChanged_;
};

}  // namespace tandrel::app
