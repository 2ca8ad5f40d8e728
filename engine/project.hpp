#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tandrel::engine {

// Where the engine finds the application's files, and what its entry point
// is started with.
class Project {
 public:
  // The default bundle layout: the folder of the running executable, with
  // the application's assets in data/assets and its libraries in lib.
  static std::shared_ptr<Project> create();
  explicit Project(std::filesystem::path bundlePath);

  const std::filesystem::path& bundlePath() const { return bundlePath_; }
  std::filesystem::path assetsPath() const { return bundlePath_ / "data" / "assets"; }
  std::filesystem::path libraryPath() const { return bundlePath_ / "lib"; }

  void setEntrypointArguments(std::vector<std::string> arguments) {
    entrypointArguments_ = std::move(arguments);
  }
  const std::vector<std::string>& entrypointArguments() const { return entrypointArguments_; }

 private:
  std::filesystem::path bundlePath_;
  std::vector<std::string> entrypointArguments_;
};

}  // namespace tandrel::engine
