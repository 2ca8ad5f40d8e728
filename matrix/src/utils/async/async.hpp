#pragma once

#include "matrix/src/utils/async/background.hpp"
#include "matrix/src/utils/async/cancellation_scope.hpp"
#include "matrix/src/utils/async/clock.hpp"
#include "matrix/src/utils/async/errors.hpp"
#include "matrix/src/utils/async/future.hpp"
#include "matrix/src/utils/async/microtask.hpp"
#include "matrix/src/utils/async/stream.hpp"
#include "matrix/src/utils/async/zone.hpp"
