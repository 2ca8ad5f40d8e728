/*
 * Shows the homeserver picker: a search field over a list of servers with radio buttons, and a
 * continue button that slides in once the model can go on. Search text and choices go to the view
 * model, whose filtered list feeds the rows through a binding, while update() redraws the rest
 * from its state. updating_ is set during a redraw so that texts and radio buttons changed by the
 * code are not reported back as the user's doing. The binding has to exist before the first
 * update(), which walks its rows.
 */
#include "app/pages/sign_in/sign_in_page.hpp"

#include <gtkmm/flowbox.h>
#include <gtkmm/image.h>
#include <gtkmm/scrolledwindow.h>

#include "app/utils/link_opening.hpp"
#include "app/widgets/decorated_entry.hpp"
#include "app/widgets/login_scaffold.hpp"
#include "l10n/l10n.hpp"

namespace tandrel::app {

// One server: its radio button with the name, a link to its website, its
// languages and features, and its description.
class SignInPage::Row : public Gtk::ListBoxRow {
 public:
  Row(SignInPage& page, const ShownHomeserver& entry)
      : box_(Gtk::ORIENTATION_VERTICAL, 4), top_(Gtk::ORIENTATION_HORIZONTAL, 4) {
    // Joined through the page's own button, which outlives every row: a
    // kept group's list would still name the rows a filter took away.
    radio_.join_group(page.noneChosen_);
    // The radio button takes the click and the focus; the row itself has nothing to activate.
    set_activatable(false);
    box_.set_margin_start(12);
    box_.set_margin_end(12);
    box_.set_margin_top(8);
    box_.set_margin_bottom(8);
    radio_.add(name_);
    name_.set_xalign(0);
    name_.set_ellipsize(Pango::ELLIPSIZE_END);
    top_.pack_start(radio_, true, true);
    box_.pack_start(top_, false, false);
    chips_.set_selection_mode(Gtk::SELECTION_NONE);
    chips_.set_column_spacing(4);
    chips_.set_row_spacing(4);
    chips_.set_margin_start(28);
    chips_.set_no_show_all(true);
    box_.pack_start(chips_, false, false);
    description_.set_xalign(0);
    description_.set_line_wrap(true);
    description_.set_margin_start(28);
    description_.get_style_context()->add_class("dim-label");
    box_.pack_start(description_, false, false);
    add(box_);
    // A change of choice fires this twice, for the button going off and the one going on, and only
    // the latter counts. entry_ is read at that moment, so a row refilled by set() reports its
    // present server.
    radio_.signal_toggled().connect([this, &page] {
      if (!page.updating_ && radio_.get_active()) page.controller().selectHomeserver(entry_.data);
    });
    set(entry);
    // Runs after set(). The chips and the website button are exempt from show_all, so the
    // visibility set() gave them stays.
    show_all();
  }

  const ShownHomeserver& entry() const { return entry_; }
  Gtk::RadioButton& radio() { return radio_; }

  // Fills a new row and refills an existing one. Whatever an entry may lack therefore needs its
  // absent case handled too, or the previous server's value would remain.
  void set(const ShownHomeserver& entry) {
    entry_ = entry;
    const auto& data = entry.data;
    name_.set_text(data.name.value_or("Unknown"));
    // The list's keys stop at the row before its controls.
    get_accessible()->set_name(name_.get_text());
    if (data.website) {
      auto& website = websiteButton();
      website.set_tooltip_text(*data.website);
      website.get_accessible()->set_name(*data.website);
    }
    // A row refilled with a server that has no website keeps its button, hidden. Without an
    // earlier website the pointer is still null.
    if (website_) website_->set_visible(data.website.has_value());
    // The previous entry's chips go first, or they would pile up with each refill.
    for (auto* child : chips_.get_children()) chips_.remove(*child);
    // Languages are added only along with features: with an empty feature list the whole chip box
    // is hidden, whatever languages the entry names.
    if (!data.features.empty()) {
      const auto chip = [this](const std::string& text, const char* kind) {
        auto* label = Gtk::make_managed<Gtk::Label>(text);
        label->get_style_context()->add_class("chip");
        label->get_style_context()->add_class(kind);
        chips_.add(*label);
      };
      for (const auto& language : data.languages) chip(language, "tertiary");
      for (const auto& feature : data.features) chip(feature, "secondary");
      chips_.show_all();
    }
    chips_.set_visible(!data.features.empty());
    description_.set_text(data.description.value_or("A matrix homeserver"));
  }

 private:
  // Made for the first entry with a website: an unused one would be in the
  // accessibility tree without a name.
  Gtk::Button& websiteButton() {
    if (!website_) {
      website_ = Gtk::make_managed<Gtk::Button>();
      website_->set_relief(Gtk::RELIEF_NONE);
      website_->set_image_from_icon_name("web-browser-symbolic", Gtk::ICON_SIZE_BUTTON);
      website_->set_no_show_all(true);
      website_->signal_clicked().connect([this] {
        // Reads the entry at the click and not when the button was made, so the link follows a
        // refill.
        if (entry_.data.website) openLink(*this, *entry_.data.website);
      });
      top_.pack_end(*website_, false, false);
    }
    return *website_;
  }

  // The row's own copy, which update() compares with the selected server.
  ShownHomeserver entry_;
  Gtk::RadioButton radio_;
  Gtk::Label name_;
  Gtk::Box box_;
  Gtk::Box top_;
  Gtk::Button* website_ = nullptr;
  Gtk::FlowBox chips_;
  Gtk::Label description_;
};

// Connects the widgets to the controller in an order that matters at the end: the rows' binding,
// then show_all, then update(), which needs the former and corrects the latter.
SignInPage::SignInPage(Gtk::Widget& context, SignInNavigation navigation, bool signUp)
    : Page(context,
           std::make_unique<SignInViewModel>(pageSignInEnvironment(context, *this, std::move(navigation)), signUp)),
      noneChosen_() {
  const auto l10n = l10n::L10n::of(*this);

  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 16);
  column->set_margin_start(16);
  column->set_margin_end(16);
  column->set_margin_top(16);
  auto* greeting =
      Gtk::make_managed<Gtk::Label>(std::string(signUp ? l10n->signUpGreeting() : l10n->signInGreeting()));
  greeting->set_selectable(true);
  // Selectable with the pointer, yet no stop of Tab: a label that gets the
  // focus has all its text selected.
  greeting->set_can_focus(false);
  greeting->set_line_wrap(true);
  greeting->set_justify(Gtk::JUSTIFY_CENTER);
  column->pack_start(*greeting, false, false);

  // Not a search entry: its icons would be read out by their names.
  search_ = Gtk::make_managed<DecoratedEntry>("edit-find-symbolic");
  search_->set_placeholder_text(std::string(l10n->searchOrEnterHomeserverAddress()));
  search_->get_accessible()->set_name(std::string(l10n->searchOrEnterHomeserverAddress()));
  search_->set_input_purpose(Gtk::INPUT_PURPOSE_URL);
  search_->set_icon_tooltip_text(std::string(l10n->search()), Gtk::ENTRY_ICON_PRIMARY);
  search_->signal_changed().connect([this] {
    if (!updating_) controller().setFilterText(search_->get_text());
  });
  // Enter does the same as the continue button.
  search_->signal_activate().connect([this] { controller().connect(); });
  column->pack_start(*search_, false, false);

  list_ = Gtk::make_managed<LazyListBox>();
  // The list's own selection is off, since the radio buttons carry the choice.
  list_->setSelectionMode(Gtk::SELECTION_NONE);
  list_->get_style_context()->add_class("content");
  list_->get_accessible()->set_name(std::string(l10n->searchOrEnterHomeserverAddress()));
  auto* scroll = Gtk::make_managed<Gtk::ScrolledWindow>();
  scroll->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroll->add(*list_);
  auto* spinner = Gtk::make_managed<Gtk::Spinner>();
  spinner->start();
  // update() switches between these two children by the names given here.
  content_ = Gtk::make_managed<Gtk::Stack>();
  content_->add(*spinner, "loading");
  content_->add(*scroll, "list");
  content_->set_vexpand(true);
  column->pack_start(*content_, true, true);

  continueLabel_ = Gtk::make_managed<Gtk::Label>(std::string(l10n->continueText()));
  continueSpinner_ = Gtk::make_managed<Gtk::Spinner>();
  auto* inside = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  inside->set_halign(Gtk::ALIGN_CENTER);
  inside->pack_start(*continueSpinner_, false, false);
  inside->pack_start(*continueLabel_, false, false);
  continue_ = Gtk::make_managed<Gtk::Button>();
  continue_->add(*inside);
  continue_->get_accessible()->set_name(std::string(l10n->continueText()));
  continue_->get_style_context()->add_class("suggested-action");
  continue_->get_style_context()->add_class("pill");
  continue_->set_margin_start(16);
  continue_->set_margin_end(16);
  continue_->set_margin_top(8);
  continue_->set_margin_bottom(16);
  continue_->signal_clicked().connect([this] { controller().connect(); });
  // Holds the continue button out of sight at the bottom until update() reveals it; the slide
  // takes 250 ms.
  bottom_ = Gtk::make_managed<Gtk::Revealer>();
  bottom_->set_transition_type(Gtk::REVEALER_TRANSITION_TYPE_SLIDE_UP);
  bottom_->set_transition_duration(250);
  bottom_->add(*continue_);

  scaffold_ = Gtk::make_managed<LoginScaffold>(*this, *column, bottom_);
  scaffold_->setTitle(std::string(signUp ? l10n->createNewAccount() : l10n->login()));
  back_ = Gtk::make_managed<Gtk::Button>();
  back_->set_image_from_icon_name("go-previous-symbolic", Gtk::ICON_SIZE_BUTTON);
  gtk_actionable_set_action_name(GTK_ACTIONABLE(back_->gobj()), "stack.back");
  back_->set_tooltip_text(g_dgettext("libhandy", "Back"));
  back_->get_accessible()->set_name(g_dgettext("libhandy", "Back"));
  back_->set_valign(Gtk::ALIGN_CENTER);
  scaffold_->packStart(*back_);
  close_ = Gtk::make_managed<Gtk::Button>();
  close_->set_image_from_icon_name("window-close-symbolic", Gtk::ICON_SIZE_BUTTON);
  close_->set_tooltip_text(std::string(l10n->close()));
  close_->get_accessible()->set_name(std::string(l10n->close()));
  close_->set_valign(Gtk::ALIGN_CENTER);
  // Shown in place of the back button while connecting. It resets the model's loading state and
  // leaves the page open.
  close_->signal_clicked().connect([this] { controller().setLoginLoading(std::nullopt); });
  scaffold_->packStart(*close_);
  setTitle(std::string(signUp ? l10n->createNewAccount() : l10n->login()));

  // The binding makes and refreshes the rows from the filtered list. The cast in update holds
  // because create makes nothing but Row objects.
  rows_ = std::make_unique<ListBoxBinding<ShownHomeserver>>(
      *list_, controller().filteredHomeservers(),
      ListBoxBinding<ShownHomeserver>::Rows{
          .create = [this](const ShownHomeserver& entry) { return makeRow(entry); },
          .update = [](Gtk::ListBoxRow& row, const ShownHomeserver& entry) { static_cast<Row&>(row).set(entry); }});

  // The scaffold draws its own header bar.
  setHeaderBarShown(false);
  add(*scaffold_);
  scaffold_->show_all();
  // The spinner has just been shown with the rest. From here on update() alone decides, and a
  // later show_all cannot bring it back while idle.
  continueSpinner_->set_no_show_all(true);
  update();
  afterFirstFrame(*search_, [this] { search_->grab_focus(); });
}

// The binding goes first, while the list box, the controller's list and noneChosen_ it works with
// still exist.
SignInPage::~SignInPage() { rows_.reset(); }

// Managed, so the row belongs to the container it is put into.
SignInPage::Row* SignInPage::makeRow(const ShownHomeserver& entry) { return Gtk::make_managed<Row>(*this, entry); }

void SignInPage::update() {
  updating_ = true;
  auto& model = controller();
  const bool connecting = model.connecting();
  // Any state but done counts as fetching, so until then the spinner stands in for the list and
  // the search field cannot be edited.
  const bool fetching = model.publicHomeserversState() != SignInViewModel::Fetch::done;
  if (search_->get_text() != model.filterText()) search_->set_text(model.filterText());
  search_->set_editable(!fetching && !connecting);
  content_->set_visible_child(fetching ? "loading" : "list");
  bool chosen = false;
  // Expects the binding's rows to be in step with the filtered list, index for index.
  for (std::size_t i = 0; i < model.filteredHomeservers().size(); ++i) {
    auto* row = static_cast<Row*>(rows_->rowAt(i));
    // Compared by value over the entry's fields, so two identical entries both match, but only the
    // first is switched on: with servers a, b, b and b selected, the row at index 1 gets the mark
    // and the one at index 2 is passed over.
    const bool on = model.selectedHomeserver() && row->entry().data == *model.selectedHomeserver();
    if (on && !chosen) row->radio().set_active(true);
    chosen = chosen || on;
    row->set_sensitive(!connecting);
  }
  // A radio group cannot be switched off as a whole, so a spare button outside the list takes the
  // mark. This happens with no selection, and also when the filter has removed the selected
  // server's row.
  if (!chosen) noneChosen_.set_active(true);
  bottom_->set_reveal_child(model.canContinue());
  continue_->set_sensitive(!connecting);
  continueSpinner_->set_visible(connecting);
  // Stopped as well as hidden, so no animation runs on while idle.
  if (connecting) continueSpinner_->start(); else continueSpinner_->stop();
  // Back and close take turns: while connecting, the one offered is the button that resets the
  // loading state.
  back_->set_visible(!connecting);
  close_->set_visible(connecting);
  updating_ = false;
}

void SignInPage::pageShown() { scaffold_->setShown(true); }

void SignInPage::pageHidden() { scaffold_->setShown(false); }

}  // namespace tandrel::app
