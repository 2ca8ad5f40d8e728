// A window with a page stack whose first page lists 1,000 items from a
// headless controller, for the accessibility test script to drive: select,
// scroll, rename an item through the controller's own question, turn on 100
// changes a second, open an item and go back. The "rows" label counts the
// rows ever made; "scroll" shows how far the list is scrolled.

#include <glib.h>
#include <gtkmm/adjustment.h>
#include <gtkmm/application.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/listbox.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/togglebutton.h>
#include <gtkmm/window.h>
#include <handy.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "app/utils/uncaught_errors.hpp"
#include "app/widgets/list_box_binding.hpp"
#include "app/widgets/list_model.hpp"
#include "app/widgets/page.hpp"
#include "app/widgets/page_dialogs.hpp"
#include "app/widgets/page_stack_view.hpp"
#include "l10n/l10n.hpp"
#include "l10n/l10n_languages.hpp"
#include "matrix/src/utils/async/async.hpp"

namespace tandrel::app {
namespace {

// `key` stays as it was made while `text` changes, so a tick can always rebuild the text from the
// key.
struct SampleItem {
  std::string key;
  std::string text;
  bool operator==(const SampleItem&) const = default;
};

// No GTK: the list, a second's worth of changes, and a rename that asks.
class SampleListController : public PageController {
 public:
  static constexpr int kItems = 1000;
  static constexpr int kChangesPerSecond = 100;

  SampleListController() {
    // Keys count from 1 and indexes from 0: index 0 holds "Item 1".
    for (int i = 1; i <= kItems; ++i) items_.append({std::to_string(i), "Item " + std::to_string(i)});
  }

  ListModel<SampleItem>& items() { return items_; }
  int ticks() const { return ticks_; }
  bool live() const { return timer_.isActive(); }

  // Switching off puts an empty timer in place of the periodic one. `ticks_` is kept, so switching
  // on again counts on from there.
  void setLive(bool on) {
    timer_ = on ? async::Timer::periodic(std::chrono::seconds(1), [this] { tick(); }) : async::Timer();
    notifyChanged();
  }

  // Asks for the item's new text; an item gone meanwhile stays gone.
  void rename(ItemId id) {
    // Works with the item's id and not its index, because the list may change while the question
    // is open.
    spawn([this, id]() -> async::Future<void> {
      const auto* item = items_.find(id);
      if (!item) co_return;
      // `item` is used only up to here; its text is handed over as the initial answer before the
      // wait.
      auto text = co_await dialogs().askText(
          {.title = "Rename item",
           .initialText = item->text,
           .maxLines = 1,
           .validator = [](const std::string& t) -> std::optional<std::string> {
             if (t.empty()) return "A name is needed";
             return std::nullopt;
           }});
      // Looked up anew after the wait. No text means the question was dismissed, no index means
      // the item is gone, and either one leaves the list as it is.
      auto index = items_.indexOf(id);
      if (!text || !index) co_return;
      // The new text lasts until a live tick reaches this item, since `tick` writes its text from
      // the key.
      items_.update(*index, [&](SampleItem& it) { it.text = *text; });
      notifyChanged();
    });
  }

 private:
  // Changes 100 different items per call, spread evenly over the list, and gives one notice for
  // all of them.
  void tick() {
    ++ticks_;
    for (int k = 0; k < kChangesPerSecond; ++k) {
      // Steps of 10 never meet within a tick, as 100 of them make exactly 1000, and the 37 shifts
      // the start each time. Tick 1 takes 37, 47 and so on to 997, then wraps to 7, 17 and 27. Ten
      // ticks in a row reach every item once.
      const auto index = static_cast<std::size_t>((ticks_ * 37 + k * 10) % kItems);
      // Built from the key, so the old number is replaced and not added to: index 37 reads "Item
      // 38 (1)" after tick 1 and "Item 38 (11)" after tick 11.
      items_.update(index, [&](SampleItem& it) { it.text = "Item " + it.key + " (" + std::to_string(ticks_) + ")"; });
    }
    notifyChanged();
  }

  ListModel<SampleItem> items_;
  int ticks_ = 0;
  async::Timer timer_;
};

// A row that can take new content: the binding's `create` callback makes it and its `update`
// callback calls `set` on the same row, so a changed text needs no new widget.
class SampleRow : public Gtk::ListBoxRow {
 public:
  explicit SampleRow(const SampleItem& item) {
    label_->set_xalign(0);
    label_->set_margin_start(12);
    label_->set_margin_end(12);
    label_->set_margin_top(8);
    label_->set_margin_bottom(8);
    add(*label_);
    set(item);
    show_all();
  }
  void set(const SampleItem& item) {
    label_->set_text(item.text);
    // Kept equal to the shown text, so a script that looks rows up by accessible name finds them
    // after a change too.
    get_accessible()->set_name(item.text);
  }

 private:
  Gtk::Label* label_ = Gtk::make_managed<Gtk::Label>();
};

// Holds only the text it was opened with and no link to the item, so later ticks and renames do
// not show here.
class DetailPage : public PageView {
 public:
  explicit DetailPage(const std::string& text) {
    setTitle(text);
    auto* label = Gtk::make_managed<Gtk::Label>("Details of " + text);
    label->set_name("details");
    label->set_selectable(true);
    add(*label);
    show_all();
  }
};

// Joins the controller's list to the widgets. Clicks go to the controller, which changes its
// items; the binding carries item changes to the rows, and `update` refreshes the counters.
class SampleListPage : public Page<SampleListController> {
 public:
  explicit SampleListPage(PageStack& stack)
      : Page(std::make_unique<SampleListController>()),
        stack_(stack),
        binding_(*list_, controller().items(),
                 {.create = [](const SampleItem& item) { return Gtk::make_managed<SampleRow>(item); },
                  .update = [](Gtk::ListBoxRow& row, const SampleItem& item) { static_cast<SampleRow&>(row).set(item); }}) {
    setTitle("Items");
    list_->get_accessible()->set_name("Items");
    rows_->set_name("rows");
    scroll_->set_name("scroll");
    selected_->set_name("selected");
    ticks_->set_name("ticks");
    auto* bar = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 6);
    bar->get_accessible()->set_name("Tools");
    bar->set_margin_start(6);
    bar->set_margin_end(6);
    bar->set_margin_top(6);
    bar->set_margin_bottom(6);
    rename_->signal_clicked().connect([this] {
      // Without a selection there is no id, and the click does nothing.
      if (auto id = binding_.selectedId()) controller().rename(*id);
    });
    live_->signal_toggled().connect([this] { controller().setLive(live_->get_active()); });
    quit_->signal_clicked().connect([this] { get_toplevel()->hide(); });
    bar->pack_start(*rename_, false, false);
    bar->pack_start(*live_, false, false);
    bar->pack_start(*quit_, false, false);
    // pack_end fills from the right, so `rows_` stands outermost and `ticks_` innermost.
    for (auto* label : {rows_, scroll_, selected_, ticks_}) bar->pack_end(*label, false, false);
    auto* scroller = Gtk::make_managed<Gtk::ScrolledWindow>();
    scroller->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
    scroller->add(*list_);
    scroller->get_vadjustment()->signal_value_changed().connect([this, scroller] {
      // Cut to whole pixels: an offset of 123.7 reads "scroll:123".
      scroll_->set_text("scroll:" + std::to_string(static_cast<int>(scroller->get_vadjustment()->get_value())));
    });
    binding_.signal_selected().connect([this](std::optional<ItemId> id) {
      // The id can be empty or belong to an item that is no longer in the list. Both read
      // "selected:none" and turn the Rename button off.
      const auto* item = id ? controller().items().find(*id) : nullptr;
      selected_->set_text("selected:" + (item ? item->text : std::string("none")));
      rename_->set_sensitive(item != nullptr);
    });
    binding_.signal_activated().connect([this](ItemId id) {
      if (const auto* item = controller().items().find(id)) stack_.push(std::make_shared<DetailPage>(item->text));
    });
    // Nothing is selected at the start, and no signal has come yet to say so.
    rename_->set_sensitive(false);
    auto* column = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
    column->pack_start(*bar, false, false);
    column->pack_start(*scroller, true, true);
    add(*column);
    show_all();
    // Fills `rows_` and `ticks_`, which are made without a text, before the first change comes in.
    update();
  }

 private:
  void update() override {
    // Counts rows ever made, not rows present. It is read only here, so rows made by scrolling
    // show at the next update.
    rows_->set_text("rows:" + std::to_string(binding_.rowsCreated()));
    ticks_->set_text("ticks:" + std::to_string(controller().ticks()));
  }

  // Borrowed: the stack has to outlive this page, which pushes detail pages onto it.
  PageStack& stack_;
  // Must stay declared before `binding_`, whose initializer dereferences it; members are
  // initialized in the order of their declaration.
  LazyListBox* list_ = Gtk::make_managed<LazyListBox>();
  ListBoxBinding<SampleItem> binding_;
  Gtk::Button* rename_ = Gtk::make_managed<Gtk::Button>("Rename");
  Gtk::ToggleButton* live_ = Gtk::make_managed<Gtk::ToggleButton>("Live updates");
  Gtk::Button* quit_ = Gtk::make_managed<Gtk::Button>("Quit");
  Gtk::Label* rows_ = Gtk::make_managed<Gtk::Label>();
  Gtk::Label* scroll_ = Gtk::make_managed<Gtk::Label>("scroll:0");
  Gtk::Label* selected_ = Gtk::make_managed<Gtk::Label>("selected:none");
  Gtk::Label* ticks_ = Gtk::make_managed<Gtk::Label>();
};

}  // namespace
}  // namespace tandrel::app

int main(int argc, char** argv) {
  using namespace tandrel;
  g_set_prgname("list_demo");
  auto application =
      Gtk::Application::create(argc, argv, "net.vemko.tandrelchat.listdemo", Gio::APPLICATION_NON_UNIQUE);
  app::UncaughtErrors::install();
  // libhandy has to be set up before any of its widgets is made.
  hdy_init();
  Gtk::Window window;
  window.set_title("List demo");
  window.set_default_size(600, 500);
  // Away from where the other demo opens its window.
  window.move(40, 40);
  l10n::L10n::install(window, std::make_shared<const l10n::L10nEn>());
  auto* view = Gtk::make_managed<app::PageStackView>();
  // The page gets the stack it is pushed on, so that it can open further pages above itself.
  view->stack().push(std::make_shared<app::SampleListPage>(view->stack()));
  window.add(*view);
  window.show_all();
  return application->run(window);
}
