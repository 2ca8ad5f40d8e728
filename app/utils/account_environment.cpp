/*
 * Keeps the one account environment of the process in a static slot. The slot is filled with the
 * platform's folders and keyring on first use, or replaced through install(), whose result can be
 * installed again to restore the former one.
 */
#include "app/utils/account_environment.hpp"

#include <glib.h>

#include <utility>

#include "app/utils/secure_storage.hpp"

namespace tandrel::app {
namespace {

std::optional<AccountEnvironment>& installed() {
  static std::optional<AccountEnvironment> environment;
  return environment;
}

}  // namespace

AccountEnvironment AccountEnvironment::platformDefault() {
  AccountEnvironment environment;
  environment.supportFolder = std::filesystem::path(g_get_user_data_dir()) / "net.vemko.tandrelchat";
  environment.cacheFolder = std::filesystem::path(g_get_user_cache_dir()) / "net.vemko.tandrelchat";
  environment.keyring = std::make_shared<SecureStorage>();
  return environment;
}

const AccountEnvironment& AccountEnvironment::current() {
  auto& environment = installed();
  if (!environment) environment = platformDefault();
  return *environment;
}

AccountEnvironment AccountEnvironment::install(AccountEnvironment environment) {
  // A copy, not a reference: current() refers to the slot that the next line overwrites.
  auto previous = current();
  installed() = std::move(environment);
  return previous;
}

}  // namespace tandrel::app
