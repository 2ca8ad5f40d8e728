#pragma once

#include <string>
#include <vector>

#include "matrix/src/utils/async/future.hpp"

namespace tandrel::app {

// The application code's entry point, started by the engine with the
// launcher's command line less the program name. Nothing acts on the
// arguments.
async::Future<void> main(std::vector<std::string> args);

}  // namespace tandrel::app
