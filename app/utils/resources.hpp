#pragma once

// The images compiled into the app (GResource), under kResourcePrefix.

namespace tandrel::app {

inline constexpr const char* kResourcePrefix = "/net/vemko/tandrelchat/";

// Makes the compiled-in resources reachable by path; once is enough, more is
// harmless.
void registerResources();

}  // namespace tandrel::app
