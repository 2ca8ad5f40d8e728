/*
 * Gathers change notices into a single idle emission: a nonzero idleSource_ means one is already
 * scheduled.
 */
#include "app/widgets/page_controller.hpp"

#include <glib.h>

#include <stdexcept>

#include "app/utils/uncaught_errors.hpp"

namespace tandrel::app {

PageController::~PageController() {
  // The idle callback holds a raw pointer to this controller.
  if (idleSource_ != 0) g_source_remove(idleSource_);
}

void PageController::notifyChanged() {
  if (idleSource_ != 0) return;
  idleSource_ = g_idle_add(&PageController::emitChanged, this);
}

PageDialogs& PageController::dialogs() {
  if (!dialogs_) throw std::logic_error("A page controller asked a question before it had dialogs");
  return *dialogs_;
}

int PageController::emitChanged(void* data) {
  auto* self = static_cast<PageController*>(data);
  // Cleared first, so a handler that calls notifyChanged() schedules another emission.
  self->idleSource_ = 0;
  UncaughtErrors::guarded([self] { self->changed_.emit(); });
  return G_SOURCE_REMOVE;
}

}  // namespace tandrel::app
