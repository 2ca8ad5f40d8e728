#pragma once

// The homeserver picker's state and actions, without GTK: the recommended
// servers fetched once, the entries the filter text leaves, the entry
// chosen, and the connection flow's progress. An address typed into the
// filter that no entry has is offered as an entry of its own and chosen, so
// typing a server's address and pressing Continue connects there.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/pages/sign_in/public_homeserver_data.hpp"
#include "app/utils/sign_in_flows/sign_in_environment.hpp"
#include "app/widgets/list_model.hpp"
#include "app/widgets/page_controller.hpp"
#include "matrix/src/utils/async/future.hpp"

namespace tandrel::app {

// An entry the filter shows: where it stands in the fetched list (none for
// the typed address) and what it says.
struct ShownHomeserver {
  std::optional<std::size_t> source;
  PublicHomeserverData data;
  bool operator==(const ShownHomeserver&) const = default;
};

class SignInViewModel : public PageController {
 public:
  enum class Fetch { none, waiting, done };

  SignInViewModel(SignInEnvironment environment, bool signUp);
  ~SignInViewModel() override;

  bool signUp() const { return signUp_; }
  Fetch publicHomeserversState() const { return fetch_; }
  const std::vector<PublicHomeserverData>& publicHomeservers() const { return publicHomeservers_; }
  ListModel<ShownHomeserver>& filteredHomeservers() { return filtered_; }
  const std::optional<PublicHomeserverData>& selectedHomeserver() const { return selected_; }
  const std::optional<LoginProgress>& loginLoading() const { return loginLoading_; }
  bool connecting() const { return loginLoading_ && loginLoading_->isWaiting(); }
  // The Continue button is there: the chosen entry is one of those shown.
  bool canContinue() const;
  const std::string& filterText() const { return filterText_; }

  // The filter field's text, on every change.
  void setFilterText(std::string text);
  void selectHomeserver(PublicHomeserverData entry);
  void setLoginLoading(std::optional<LoginProgress> progress);
  // Continue: connects to the chosen server.
  void connect();
  // Fetches the list again (the constructor starts the first fetch).
  void refreshPublicHomeservers();

 private:
  async::Future<void> fetch();
  void filterHomeservers();

  SignInEnvironment environment_;
  bool signUp_;
  Fetch fetch_ = Fetch::none;
  std::vector<PublicHomeserverData> publicHomeservers_;
  ListModel<ShownHomeserver> filtered_;
  std::optional<PublicHomeserverData> selected_;
  std::optional<LoginProgress> loginLoading_;
  std::string filterText_;
};

}  // namespace tandrel::app
