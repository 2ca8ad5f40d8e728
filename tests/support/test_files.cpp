/*
 * Reads test data from the folder named by the TANDREL_TEST_DATA macro and keeps parsed JSON
 * answers for the life of the process.
 */
#include "tests/support/test_files.hpp"

#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>

namespace tandrel::testing {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read test file " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string testDataPath(const std::string& name) { return std::string(TANDREL_TEST_DATA) + "/" + name; }

std::string fixturePath(const std::string& name) { return testDataPath("fixtures/" + name); }

const nlohmann::json& knownAnswers(const std::string& name) {
  // Adding to a std::map moves no other entry, so references returned earlier stay valid.
  static std::map<std::string, nlohmann::json> parsed;
  auto found = parsed.find(name);
  if (found == parsed.end()) {
    // A file that is missing or malformed throws before `emplace` runs, so nothing is kept for it
    // and the next call reads it again.
    found = parsed.emplace(name, nlohmann::json::parse(readFile(fixturePath("matrix-vectors/" + name)))).first;
  }
  return found->second;
}

}  // namespace tandrel::testing
