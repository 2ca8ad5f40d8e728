/*
 * Finds the bundle folder through the Linux link /proc/self/exe and falls back to the working
 * directory when the link cannot be read.
 */
#include "engine/project.hpp"

#include <system_error>

namespace tandrel::engine {

std::shared_ptr<Project> Project::create() {
  std::error_code error;
  auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  auto bundle = error ? std::filesystem::current_path() : executable.parent_path();
  return std::make_shared<Project>(std::move(bundle));
}

Project::Project(std::filesystem::path bundlePath) : bundlePath_(std::move(bundlePath)) {}

}  // namespace tandrel::engine
