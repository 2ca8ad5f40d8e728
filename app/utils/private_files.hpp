#pragma once

// Files the program writes for itself (voice messages to play, videos,
// pasted pictures, files on their way elsewhere) and the one way every file
// of the program is written.
//
// Private files live in one folder of the user's cache, readable by the user
// alone (0700, files 0600):
//
//   auto file = PrivateFiles::instance().writeNamed(PrivateFolder::pasted, "photo.png", bytes);
//   send(file->path());
//   // the file goes when the last handle does, or at exit
//
// A file is created exclusively under a temporary name, never through a link
// planted in its place, and renamed to its name once it is whole: a reader
// sees the whole file or none.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "matrix/src/utils/bytes.hpp"

namespace tandrel::app {

// Readable and writable by the user alone.
inline constexpr mode_t kPrivateFileMode = 0600;
// A file the user saved: what the umask leaves of rw-rw-rw-, never executable.
inline constexpr mode_t kUserFileMode = 0666;

// An open file descriptor, closed when it goes.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor();
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // Closes now, reporting what close() reports.
  int close();
  // Hands the descriptor over, unclosed.
  int release();

 private:
  int fd_;
};

// The whole content of a file; throws std::runtime_error. Safe on any thread.
matrix::Bytes readFileBytes(const std::filesystem::path& path);

// `name` as one file name: backslash, slash, colon, asterisk, question mark,
// double quote, angle brackets, vertical bar and control characters become
// "_", the result is trimmed; "", "." and ".." become "file".
std::string sanitizeFileName(std::string_view name);

// Writes `path` whole or not at all, with `mode`: into a new file beside it
// (created exclusively, not through a link), flushed to the disk, then
// renamed over `path`. A link at `path` is replaced, not followed. Throws
// std::system_error; safe on any thread.
void writeFileReplacing(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                        mode_t mode = kPrivateFileMode);
void writeFileReplacing(const std::filesystem::path& path, std::string_view text, mode_t mode = kPrivateFileMode);
// The same with the content of `source`, copied in pieces, so a large file
// never sits in memory whole.
void copyFileReplacing(const std::filesystem::path& source, const std::filesystem::path& path,
                       mode_t mode = kPrivateFileMode);

// Opens `name` in the folder `dirFd` for writing as a new, empty file with
// `mode`: an older file of that name is removed first, and a link planted
// there is removed, never followed. The descriptor is the caller's.
int createFileIn(int dirFd, const std::string& name, mode_t mode = kPrivateFileMode);
// Opens `folder` (made with its parents, 0700 where new) as a directory the
// user owns, without following a link at its last step. The descriptor is
// the caller's.
int openPrivateFolder(const std::filesystem::path& folder);

enum class PrivateFolder { voice, video, pasted, temporary };

namespace detail {
struct PrivateFileRegistry;
}

// One written private file; removed from the disk when the last handle goes
// (or by release()).
class PrivateFile {
 public:
  PrivateFile(std::filesystem::path path, std::weak_ptr<detail::PrivateFileRegistry> registry);
  ~PrivateFile();
  PrivateFile(const PrivateFile&) = delete;
  PrivateFile& operator=(const PrivateFile&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Removes the file now; the handle keeps its path.
  void release();

 private:
  std::filesystem::path path_;
  std::weak_ptr<detail::PrivateFileRegistry> registry_;
  bool released_ = false;
};

class PrivateFiles {
 public:
  // $XDG_CACHE_HOME/net.vemko.tandrelchat/private
  static std::filesystem::path defaultRoot();
  // The program's, under defaultRoot(); its files still held at exit are
  // removed then.
  static PrivateFiles& instance();

  explicit PrivateFiles(std::filesystem::path root);
  // Removes every file still held.
  ~PrivateFiles();
  PrivateFiles(const PrivateFiles&) = delete;
  PrivateFiles& operator=(const PrivateFiles&) = delete;

  const std::filesystem::path& root() const { return root_; }
  // The subfolder, made (0700) when missing.
  std::filesystem::path folder(PrivateFolder folder);

  // Under a name made from a hash of `source` (a media address, say) and
  // `extension`: the same source gives the same file, written once while a
  // handle of it lives.
  std::shared_ptr<PrivateFile> writeForSource(PrivateFolder folder, std::string_view source,
                                              std::span<const std::uint8_t> bytes, std::string_view extension = {});
  // Under the sanitised `basename` with a suffix of its own before the
  // extension: two files of one basename get two names.
  std::shared_ptr<PrivateFile> writeNamed(PrivateFolder folder, std::string_view basename,
                                          std::span<const std::uint8_t> bytes);

 private:
  std::shared_ptr<PrivateFile> track(std::filesystem::path path);

  std::filesystem::path root_;
  std::shared_ptr<detail::PrivateFileRegistry> files_;
};

}  // namespace tandrel::app
