// The program's private files on a real file system: names, modes, links
// planted where a file goes, and files that go when released.

#include "app/utils/private_files.hpp"

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "tests/support/store_test_support.hpp"
#include "tests/support/test_files.hpp"

namespace tandrel::app {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::TempDir;

// Only a view: the string must outlive its use. A temporary passed in a call lives until the end
// of that full expression, which covers the write itself.
std::span<const std::uint8_t> bytesOf(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Uses lstat so that a link is reported as itself and not as its target. The mask 07777 keeps the
// set-id and sticky bits too, so an unexpected one fails the comparison.
mode_t modeOf(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

std::vector<fs::path> entries(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder)) found.push_back(entry.path());
  return found;
}

// Umask 0 while it lives: any mode narrower than asked comes from the code.
class OpenUmask {
 public:
  OpenUmask() : saved_(umask(0)) {}
  ~OpenUmask() { umask(saved_); }

 private:
  // The umask belongs to the whole process; without restoring it, later tests would create files
  // with wider modes.
  mode_t saved_;
};

class PrivateFilesTest : public ::testing::Test {
 protected:
  TempDir dir;
  // Initialised from dir, so it must stay declared after it. The folder does not exist yet, which
  // leaves its creation to the code under test.
  fs::path root = dir.path() / "cache" / "net.vemko.tandrelchat" / "private";
  // What a planted link points at; it must stay as it is.
  fs::path victim = dir.path() / "victim";

  void SetUp() override { std::ofstream(victim) << "untouched"; }
};

// Separators, reserved punctuation and control characters each become one underscore, and outer
// spaces are trimmed. The check for "." and ".." has to come after trimming, as " .. " shows. Once
// its slashes are gone, "../../etc/passwd" is a single harmless-looking name within one folder,
// and letters outside ASCII stay.
TEST(SanitizeFileNameTest, ReplacesWhatNoFileNameMayHoldAndNamesFoldersFile) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a/b:c?.txt", "a_b_c_.txt"},
      {"x\\y*z\"<a>|b", "x_y_z__a__b"},
      {std::string("tab\there\x01.txt"), "tab_here_.txt"},
      {"  report.pdf  ", "report.pdf"},
      {".", "file"},
      {"..", "file"},
      {" .. ", "file"},
      {"   ", "file"},
      {"", "file"},
      {"../../etc/passwd", ".._.._etc_passwd"},
      {"Grüße.txt", "Grüße.txt"},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(sanitizeFileName(name), expected) << name;
}

// The name has 150 * 2 + 4 = 304 bytes. With ".tar" kept, 196 of the 200 bytes remain for the
// stem, room for 98 whole characters; a cut at an odd byte would split one and fail the UTF-8
// check.
TEST(SanitizeFileNameTest, ALongNameIsCutAtACharacterAndKeepsItsExtension) {
  std::string name;
  for (int i = 0; i < 150; ++i) name += "ü";  // two bytes each
  const auto clean = sanitizeFileName(name + ".tar");
  EXPECT_LE(clean.size(), 200u);
  EXPECT_TRUE(clean.ends_with(".tar")) << clean;
  EXPECT_TRUE(g_utf8_validate(clean.data(), static_cast<gssize>(clean.size()), nullptr)) << clean;
}

TEST_F(PrivateFilesTest, TheFolderIsTheUsersAloneAndItsFilesToo) {
  OpenUmask open;
  // An older folder left readable by others is made private again.
  fs::create_directories(root);
  // Called separately because an existing folder keeps its old mode unless the code changes it
  // explicitly.
  chmod(root.c_str(), 0755);
  PrivateFiles files(root);
  for (const auto folder : {PrivateFolder::voice, PrivateFolder::video, PrivateFolder::pasted,
                            PrivateFolder::temporary}) {
    auto file = files.writeNamed(folder, "note.ogg", bytesOf("voice"));
    EXPECT_EQ(modeOf(file->path()), 0600u) << file->path();
    EXPECT_EQ(modeOf(file->path().parent_path()), 0700u) << file->path();
    // Each kind of file gets one subfolder directly under the root.
    EXPECT_EQ(file->path().parent_path().parent_path(), root);
  }
  EXPECT_EQ(modeOf(root), 0700u);
  EXPECT_EQ(PrivateFiles::defaultRoot(),
            fs::path(g_get_user_cache_dir()) / "net.vemko.tandrelchat" / "private");
}

// writeNamed makes a new file per call, with a distinguishing part between stem and extension.
// writeForSource derives the name from the source, so a repeated source yields the same handle,
// and the extension may be given with or without its dot.
TEST_F(PrivateFilesTest, TwoFilesOfOneBasenameGetTwoNamesAndOneSourceOneFile) {
  PrivateFiles files(root);
  auto first = files.writeNamed(PrivateFolder::pasted, "a/b.png", bytesOf("first"));
  auto second = files.writeNamed(PrivateFolder::pasted, "a/b.png", bytesOf("second"));
  EXPECT_NE(first->path(), second->path());
  for (const auto* file : {first.get(), second.get()}) {
    const auto name = file->path().filename().string();
    EXPECT_TRUE(name.starts_with("a_b-") && name.ends_with(".png")) << name;
  }
  EXPECT_EQ(readFile(first->path()), "first");
  EXPECT_EQ(readFile(second->path()), "second");

  auto video = files.writeForSource(PrivateFolder::video, "mxc://example.org/abc", bytesOf("frames"), ".mp4");
  auto again = files.writeForSource(PrivateFolder::video, "mxc://example.org/abc", bytesOf("frames"), "mp4");
  auto other = files.writeForSource(PrivateFolder::video, "mxc://example.org/abd", bytesOf("other"), "mp4");
  // Compares the shared pointers themselves: both callers hold one file, which therefore goes only
  // when the last of them lets go.
  EXPECT_EQ(video, again);
  EXPECT_NE(video->path(), other->path());
  EXPECT_TRUE(video->path().filename().string().ends_with(".mp4"));
  // Nothing but the files themselves: no temporary file is left behind.
  EXPECT_EQ(entries(root / "pasted").size(), 2u);
  // Three calls but two sources, hence two files. The handles above must still be alive here, as
  // dropping them would delete what is counted.
  EXPECT_EQ(entries(root / "video").size(), 2u);
}

TEST_F(PrivateFilesTest, ALinkPlantedWhereAFileGoesIsReplacedNotFollowed) {
  PrivateFiles files(root);
  const auto source = "mxc://example.org/voice";
  // The handle is a temporary, so its file is deleted at the end of this statement. The path stays
  // useful because the same source leads to it again, which tells the test where to plant the
  // link.
  const auto path = files.writeForSource(PrivateFolder::voice, source, bytesOf("v1"), "ogg")->path();
  ASSERT_FALSE(fs::exists(path));  // released with its last handle
  fs::create_symlink(victim, path);

  auto file = files.writeForSource(PrivateFolder::voice, source, bytesOf("v2"), "ogg");
  EXPECT_EQ(file->path(), path);
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(readFile(path), "v2");
  // Had the write followed the link, the new bytes would have landed in this file.
  EXPECT_EQ(readFile(victim), "untouched");

  // The same for a file written anywhere, and for one opened to be filled.
  const auto saved = dir.path() / "saved.txt";
  fs::create_symlink(victim, saved);
  writeFileReplacing(saved, std::string_view("saved"), kUserFileMode);
  EXPECT_FALSE(fs::is_symlink(saved));
  EXPECT_EQ(readFile(saved), "saved");

  const auto part = dir.path() / "download.part";
  fs::create_symlink(victim, part);
  // Returns a directory descriptor that the caller must close; createFileIn then works by name
  // relative to it.
  const int folder = openPrivateFolder(dir.path());
  const int fd = createFileIn(folder, "download.part");
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "part", 4), 4);
  close(fd);
  close(folder);
  EXPECT_FALSE(fs::is_symlink(part));
  EXPECT_EQ(readFile(part), "part");
  EXPECT_EQ(readFile(victim), "untouched");
}

// A file's link can be replaced, but a link in place of a subfolder would send every later file
// elsewhere, so the write fails instead.
TEST_F(PrivateFilesTest, ALinkPlantedForTheFolderIsRefused) {
  fs::create_directories(root);
  const auto elsewhere = dir.path() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_symlink(elsewhere, root / "pasted");
  PrivateFiles files(root);
  EXPECT_THROW(files.writeNamed(PrivateFolder::pasted, "x.png", bytesOf("x")), std::system_error);
  // The refusal has to come before anything is created through the link.
  EXPECT_TRUE(entries(elsewhere).empty());
}

// Covers the three ways a file goes: an explicit release, the last handle being dropped, and the
// end of the PrivateFiles object.
TEST_F(PrivateFilesTest, AReleasedFileIsGoneAndTheRestGoAtTheEnd) {
  fs::path kept;
  {
    PrivateFiles files(root);
    auto released = files.writeNamed(PrivateFolder::temporary, "a.bin", bytesOf("a"));
    released->release();
    // The handle still exists after release and can tell its path; only the file is gone.
    EXPECT_FALSE(fs::exists(released->path()));

    auto dropped = files.writeNamed(PrivateFolder::temporary, "b.bin", bytesOf("b"));
    const auto droppedPath = dropped->path();
    dropped.reset();
    EXPECT_FALSE(fs::exists(droppedPath));

    // Held past the end of the program's files.
    static std::shared_ptr<PrivateFile> held;
    // Static, so the handle outlives the block and only the destruction of files can remove this
    // one.
    held = files.writeNamed(PrivateFolder::temporary, "c.bin", bytesOf("c"));
    kept = held->path();
    EXPECT_TRUE(fs::exists(kept));
  }
  EXPECT_FALSE(fs::exists(kept));
  EXPECT_TRUE(entries(root / "temporary").empty());
}

// The open umask shows the modes exactly as requested: 0666 for a file the user chose, without
// execute bits, and 0600 for a private one.
TEST_F(PrivateFilesTest, ASavedCopyIsWholeAndNeverExecutable) {
  OpenUmask open;
  const auto source = dir.path() / "source.bin";
  // Large enough to need more than one round in a copy loop with a usual buffer size; the
  // different ending exposes a lost tail.
  std::string content(300 * 1024, 'x');
  content += "end";
  std::ofstream(source, std::ios::binary) << content;
  // The folder "chosen" does not exist, so the copy has to create it.
  const auto target = dir.path() / "chosen" / "copy.bin";
  copyFileReplacing(source, target, kUserFileMode);
  EXPECT_EQ(readFile(target), content);
  EXPECT_EQ(modeOf(target), 0666u);
  writeFileReplacing(dir.path() / "key.txt", std::string_view("recovery"), kPrivateFileMode);
  EXPECT_EQ(modeOf(dir.path() / "key.txt"), 0600u);
  EXPECT_THROW(copyFileReplacing(dir.path() / "missing", target, kUserFileMode), std::system_error);
  // A copy that fails on its source must leave the earlier target complete, neither emptied nor
  // removed.
  EXPECT_EQ(readFile(target), content);
}

}  // namespace
}  // namespace tandrel::app
