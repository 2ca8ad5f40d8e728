#pragma once

// The one way a link the app shows is opened: tapped addresses in dialog
// texts and messages all come here. The link opener takes the slot when it
// exists; until then web and e-mail addresses go to the desktop and every
// other scheme is refused.

#include <gtkmm/widget.h>

#include <functional>
#include <string>
#include <string_view>

namespace tandrel::app {

using LinkOpener = std::function<void(Gtk::Widget& context, const std::string& address)>;

// Opens `address`, tapped in `context`, through the installed opener.
void openLink(Gtk::Widget& context, const std::string& address);

// Installs the opener; none restores the default.
void setLinkOpener(LinkOpener opener);

// Whether the default opener hands `address` to the desktop: only http,
// https and mailto, whatever their case.
bool opensByDefault(std::string_view address);

}  // namespace tandrel::app
