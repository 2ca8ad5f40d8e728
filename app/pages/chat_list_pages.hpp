#pragma once

// The chat list in the root view's routes: the list column of the rooms
// shell, beside (or, in one column, under) every page below "/rooms" but
// the settings. It follows the route's room and space, and where it asks to
// go the router goes.

namespace tandrel::app {

// Before the root view is made.
void registerChatListPages();

}  // namespace tandrel::app
