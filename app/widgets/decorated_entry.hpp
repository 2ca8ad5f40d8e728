#pragma once

// An entry whose icon only decorates it (an account, a lock or a magnifier
// drawn at its start): the accessibility tree shows the field and not the
// icon, which a screen reader would read out by its icon name.

#include <glibmm/extraclassinit.h>
#include <gtkmm/entry.h>

#include <string>

namespace tandrel::app {

class DecoratedEntryClassInit : public Glib::ExtraClassInit {
 protected:
  DecoratedEntryClassInit();
};

class DecoratedEntry : public DecoratedEntryClassInit, public Gtk::Entry {
 public:
  explicit DecoratedEntry(const std::string& iconName);
};

}  // namespace tandrel::app
