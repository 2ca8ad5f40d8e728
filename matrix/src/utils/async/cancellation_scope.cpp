#include "matrix/src/utils/async/cancellation_scope.hpp"

namespace tandrel::async {

CancellationScope::CancellationScope()
    : state_(detail::ScopeState::create(Zone::current()->scope())),
      zone_(Zone::current()->fork().inScope(state_).build()) {}

CancellationScope::~CancellationScope() {
  cancel();
  // No frame of its work outlives the owner.
  state_->stopDeferred();
}

void CancellationScope::cancel() { state_->cancel(); }

bool CancellationScope::isCancelled() const { return state_->cancelled(); }

}  // namespace tandrel::async
