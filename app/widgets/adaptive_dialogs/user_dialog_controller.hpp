#pragma once

// The profile dialog of a user, without GTK: the name to show, the
// presence, the direct chat with the user, and the actions (block, report,
// share, message). The view draws from it and shows it with
// showScaffoldDialog.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/widgets/page_controller.hpp"
#include "app/widgets/presence_builder.hpp"
#include "matrix/api/generated/model/user_directory.hpp"

namespace matrix {
class Client;
}

namespace tandrel::l10n {
class L10n;
}

namespace tandrel::app {

class UserDialogController : public PageController {
 public:
  // What the dialog's actions reach outside it.
  struct Hooks {
    // A route, with the user id as the route's extra value for the ignore list.
    std::function<void(std::string route, std::optional<std::string> extra)> go;
    // Shares a text (the permalink).
    std::function<void(std::string)> share;
    // Closes the dialog.
    std::function<void()> close;
  };

  UserDialogController(std::shared_ptr<matrix::Client> client, matrix::Profile profile,
                       std::shared_ptr<const l10n::L10n> l10n, Hooks hooks = {});
  ~UserDialogController() override;

  const matrix::Profile& profile() const { return profile_; }
  const std::shared_ptr<matrix::Client>& client() const { return client_; }
  const std::shared_ptr<const l10n::L10n>& l10n() const { return l10n_; }
  // The display name, else the localpart of the user id, else "User".
  std::string displayName() const;
  bool isOwnUser() const;
  // The room of the direct chat with the user, when there is one.
  const std::optional<std::string>& directChatId() const { return directChatId_; }
  // "Send a message" with a direct chat, else "Create new chat".
  std::string messageLabel() const;
  // None until the first answer.
  const std::optional<matrix::CachedPresence>& presence() const { return presence_.presence(); }
  // "Currently active", "Last active: <time>", or nothing.
  std::optional<std::string> presenceLine() const;
  std::string permalink() const;
  bool copied() const { return copied_; }

  // The view has put the user id on the clipboard.
  void markCopied();
  void block();
  void report();
  void share();
  void sendMessage();

 private:
  std::shared_ptr<matrix::Client> client_;
  matrix::Profile profile_;
  std::shared_ptr<const l10n::L10n> l10n_;
  Hooks hooks_;
  std::optional<std::string> directChatId_;
  bool copied_ = false;
  PresenceBuilder presence_;
};

}  // namespace tandrel::app
