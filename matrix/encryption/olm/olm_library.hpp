#pragma once

namespace matrix::olm {

// Checks once per process (and again in a worker before its work) that libolm
// is the expected version and that the system's random source answers. Every
// Olm, Megolm, key or primitive call before it throws OlmException with
// "NOT_INITIALISED". Throws OlmException when the library cannot be used.
void initOlmLibrary();

bool olmLibraryInitialised();

namespace detail {
// Back to the state before initOlmLibrary, for the test of that state.
void resetOlmLibraryForTesting();
}  // namespace detail

}  // namespace matrix::olm
