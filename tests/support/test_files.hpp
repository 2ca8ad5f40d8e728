#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace tandrel::testing {

// The whole content of a file; fails the test's process loudly when missing.
std::string readFile(const std::string& path);

// A file under tests/data.
std::string testDataPath(const std::string& name);
// A file among the real sync answers and the known-answer vectors (tests/data/fixtures).
std::string fixturePath(const std::string& name);
// One file of the known-answer vectors, parsed once per process.
const nlohmann::json& knownAnswers(const std::string& name);

}  // namespace tandrel::testing
