/*
 * Checks that a project created without arguments takes its paths from the running executable's
 * folder, which is read independently from /proc/self/exe: for /opt/x/app the bundle is /opt/x and
 * the libraries are in /opt/x/lib.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/project.hpp"

namespace tandrel::engine {
namespace {

TEST(ProjectTest, DefaultBundleIsTheExecutablesFolder) {
  auto project = Project::create();
  const auto executable = std::filesystem::read_symlink("/proc/self/exe");
  EXPECT_EQ(project->bundlePath(), executable.parent_path());
  EXPECT_EQ(project->libraryPath(), executable.parent_path() / "lib");
  EXPECT_EQ(project->assetsPath(), executable.parent_path() / "data" / "assets");
  EXPECT_TRUE(project->entrypointArguments().empty());
}

}  // namespace
}  // namespace tandrel::engine
