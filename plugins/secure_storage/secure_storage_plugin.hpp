#pragma once

#include "engine/plugin_registrar.hpp"

namespace tandrel::plugins {

// Keeps text secrets in the desktop keyring (Secret Service), one entry per
// key, under the app's own schema in the default collection. Methods:
//   "read" {"key"}: the stored text, or null
//   "write" {"key", "value"}: stores the text; a null value deletes the entry
//   "delete" {"key"}: removes the entry, if any
//   "containsKey" {"key"}: whether an entry exists
// A keyring failure answers a ChannelException with the code "keyring_error".
void registerSecureStoragePlugin(engine::PluginRegistrar& registrar);

}  // namespace tandrel::plugins
