#pragma once

// A sign-in in the system browser whose end comes back to this computer: the
// browser is sent to the sign-in address, and its redirect to a loopback
// address is caught by a listener on 127.0.0.1, answered with a landing page
// and handed back whole. The listener answers only the one redirect it
// waits for (GET on the redirect's path carrying the expected query value);
// anything else, from anyone, gets 404 and the listener keeps waiting until
// its time-out.
//
//   LoopbackWebAuthentication web(openInBrowser, raiseWindow);
//   auto redirect = co_await web.authenticate({.url = signInUrl,
//                                             .redirectUrl = "http://localhost:3001/login",
//                                             .expectedQuery = {"nonce", nonce}});

#include <chrono>
#include <functional>
#include <string>
#include <utility>

#include "matrix/src/utils/async/future.hpp"

namespace tandrel::app {

struct WebAuthenticationRequest {
  // Opened in the browser.
  std::string url;
  // Where the browser is sent back to, without a query: its port is listened
  // on and its path is the one answered.
  std::string redirectUrl;
  // The query parameter (name, value) the redirect must carry.
  std::pair<std::string, std::string> expectedQuery;
  std::chrono::seconds timeout{300};
};

class WebAuthentication {
 public:
  virtual ~WebAuthentication();
  // The full address of the accepted redirect. A ChannelException with the
  // code "CANCELED" ("User canceled login") when none came within the time-out.
  // Dropping the future stops the listener.
  virtual async::Future<std::string> authenticate(WebAuthenticationRequest request) = 0;
};

class LoopbackWebAuthentication : public WebAuthentication {
 public:
  // `openInBrowser` sends the browser to an address; `raiseWindow` brings the
  // app's window back to the front once the redirect has come.
  using OpenInBrowser = std::function<async::Future<void>(std::string url)>;
  LoopbackWebAuthentication(OpenInBrowser openInBrowser, std::function<void()> raiseWindow);

  async::Future<std::string> authenticate(WebAuthenticationRequest request) override;

  // The page the redirect is answered with.
  static const std::string& landingPage();
  // The desktop's handler for the address (the default web browser).
  static async::Future<void> openWithDesktop(std::string url);

 private:
  OpenInBrowser openInBrowser_;
  std::function<void()> raiseWindow_;
};

}  // namespace tandrel::app
