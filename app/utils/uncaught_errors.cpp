/*
 * Collects errors that no catch block took and hands them to one process-wide handler, or to the
 * log if none is set. install() connects glibmm and the root async zone to report(), which uses
 * whatever handler setHandler() stored last.
 */
#include "app/utils/uncaught_errors.hpp"

#include <glibmm/exceptionhandler.h>
#include <glibmm/error.h>

#include <stdexcept>

#include "matrix/api/utils/logs.hpp"
#include "matrix/src/utils/async/zone.hpp"

namespace tandrel::app {
namespace {

UncaughtErrors::Handler& currentHandler() {
  static UncaughtErrors::Handler handler;
  return handler;
}

void logError(const std::exception_ptr& error) {
  matrix::Logs::instance().e("Uncaught error", UncaughtErrors::describe(error));
}

}  // namespace

void UncaughtErrors::install() {
  // The static initialiser runs once per process, so a second install() adds no second glibmm
  // handler and no error is reported twice.
  static const bool installed = [] {
    // glibmm calls this inside the catch of a handler that threw.
    Glib::add_exception_handler([] { report(std::current_exception()); });
    async::Zone::setRootErrorHandler([](std::exception_ptr error) { report(std::move(error)); });
    return true;
  }();
  (void)installed;
}

void UncaughtErrors::setHandler(Handler handler) { currentHandler() = std::move(handler); }

void UncaughtErrors::report(std::exception_ptr error) {
  if (!error) return;
  // Copied: the handler may replace itself.
  auto handler = currentHandler();
  if (!handler) {
    logError(error);
    return;
  }
  try {
    handler(error);
  } catch (...) {
    logError(error);
    // Logged after the original error, so a failing handler hides neither.
    logError(std::current_exception());
  }
}

std::string UncaughtErrors::describe(const std::exception_ptr& error) {
  try {
    // Needs a non-null pointer; report() has already returned for a null one.
    std::rethrow_exception(error);
  } catch (const Glib::Error& e) {
    return e.what();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace tandrel::app
