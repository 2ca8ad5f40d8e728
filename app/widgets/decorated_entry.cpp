/*
 * Gives the entry an accessible type that reports no children, set during class initialisation so
 * that it is in place before any instance asks for its accessible.
 */
#include "app/widgets/decorated_entry.hpp"

#include <gtk/gtk-a11y.h>

namespace tandrel::app {

namespace {

// The entry's accessible, less the children the entry's icons would add.
struct PlainEntryAccessible {
  GtkEntryAccessible parent;
};

struct PlainEntryAccessibleClass {
  GtkEntryAccessibleClass parent_class;
};

GType plainEntryAccessibleType() {
  // A GType name can be registered only once per process, so the static keeps the first result.
  static const GType type = g_type_register_static_simple(
      GTK_TYPE_ENTRY_ACCESSIBLE, "TandrelPlainEntryAccessible", sizeof(PlainEntryAccessibleClass),
      [](gpointer klass, gpointer) {
        auto* atk = ATK_OBJECT_CLASS(klass);
        atk->get_n_children = [](AtkObject*) -> gint { return 0; };
        atk->ref_child = [](AtkObject*, gint) -> AtkObject* { return nullptr; };
      },
      sizeof(PlainEntryAccessible), nullptr, GTypeFlags(0));
  return type;
}

}  // namespace

DecoratedEntryClassInit::DecoratedEntryClassInit()
    : Glib::ExtraClassInit([](gpointer klass, gpointer) {
        gtk_widget_class_set_accessible_type(GTK_WIDGET_CLASS(klass), plainEntryAccessibleType());
      }) {}

// The name makes glibmm register an own GType, so the class initialiser changes this type and
// leaves plain entries alone; it must be constructed before Gtk::Entry.
DecoratedEntry::DecoratedEntry(const std::string& iconName)
    : Glib::ObjectBase("TandrelDecoratedEntry"), DecoratedEntryClassInit(), Gtk::Entry() {
  set_icon_from_icon_name(iconName, Gtk::ENTRY_ICON_PRIMARY);
}

}  // namespace tandrel::app
