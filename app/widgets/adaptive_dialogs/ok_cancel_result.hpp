#pragma once

// The answer of a confirmation or a notice; a dialog dismissed without a
// button gives nothing, which is not `cancel`.

namespace tandrel::app {

enum class OkCancelResult { ok, cancel };

}  // namespace tandrel::app
