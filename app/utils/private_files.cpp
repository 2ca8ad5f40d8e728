/*
 * Writes files under temporary names and renames them into place, and tracks private files until
 * their handles go. writeTemporary() fills and flushes a new file in the target folder, then
 * place() gives it its name; both work on an open folder descriptor, so they stay in that folder
 * even if its path changes meanwhile. createFileIn() differs by opening the final name directly.
 * PrivateFiles uses the first two under its root and records each result in a map of weak
 * pointers. The handles own the files, and the last one to go unlinks its file. The map has no
 * lock, so its users must not overlap on different threads.
 */
#include "app/utils/private_files.hpp"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <map>
#include <system_error>
#include <utility>

namespace tandrel::app {

namespace detail {
// Maps a path to its handle without owning it. Handles hold the registry weakly as well, so one
// that outlives its PrivateFiles simply skips the map cleanup.
struct PrivateFileRegistry {
  std::map<std::string, std::weak_ptr<PrivateFile>> files;
};
}  // namespace detail

namespace {

// The longest name we make: room for a suffix and a temporary prefix within
// the 255 bytes a name may have.
constexpr std::size_t kMaxNameBytes = 200;

// The default takes errno as it stands at the call. Pass the code explicitly when a cleanup call
// in between may change it, as place() does.
[[noreturn]] void throwErrno(const std::string& what, int error = errno) {
  throw std::system_error(error, std::generic_category(), what);
}

using Descriptor = FileDescriptor;

std::string randomHex() {
  // Eight digits and the terminator. The padding keeps the length fixed: 255 becomes "000000ff".
  char text[9];
  std::snprintf(text, sizeof text, "%08x", g_random_int());
  return text;
}

void writeAll(int fd, const std::uint8_t* data, std::size_t size, const std::string& what) {
  std::size_t written = 0;
  // write() may take less than asked: if 60 of 100 bytes go, the next round continues at offset 60
  // with 40 left. With no bytes the loop does not run.
  while (written < size) {
    const auto n = ::write(fd, data + written, size - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      throwErrno("Unable to write " + what);
    }
    written += static_cast<std::size_t>(n);
  }
}

// A new file in the folder under a temporary name of its own: exclusive, so
// nothing planted there (a link included) is opened.
std::pair<int, std::string> createTemporary(int dirFd, const std::string& name, mode_t mode) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    // At most 1 + 200 + 1 + 8 + 4 = 214 bytes, within the limit for a name.
    auto temporary = "." + name.substr(0, kMaxNameBytes) + "." + randomHex() + ".tmp";
    const int fd = openat(dirFd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return {fd, std::move(temporary)};
    // Only a taken name is worth another try with new digits.
    if (errno != EEXIST) throwErrno("Unable to create a file for " + name);
  }
  throwErrno("Unable to create a file for " + name, EEXIST);
}

// A flushed new file in the folder under a temporary name, holding what
// `fill` wrote; its name.
std::string writeTemporary(int dirFd, const std::string& name, mode_t mode, const std::function<void(int fd)>& fill) {
  auto [fd, temporary] = createTemporary(dirFd, name, mode);
  Descriptor file(fd);
  try {
    fill(fd);
    // Flushed before the caller renames it; otherwise a crash could leave the final name on data
    // that never reached the disk.
    if (fsync(fd) != 0) throwErrno("Unable to flush " + name);
    // close() can still report a failed write, so its result counts as well.
    if (file.close() != 0) throwErrno("Unable to close " + name);
  } catch (...) {
    // The file may still be open here, which does not hinder removing its name; `file` closes it
    // while unwinding.
    unlinkat(dirFd, temporary.c_str(), 0);
    throw;
  }
  return temporary;
}

enum class Replace { yes, no };

// Gives the temporary file `name`. Without replacing, false (and the
// temporary file stays) when the name is taken.
bool place(int dirFd, const std::string& temporary, const std::string& name, Replace replace) {
  auto fail = [&](const std::string& what) {
    // unlinkat() may change errno, so the original cause is saved first.
    const int saved = errno;
    unlinkat(dirFd, temporary.c_str(), 0);
    throwErrno(what, saved);
  };
  if (replace == Replace::yes) {
    // A rename replaces a link at the name; it never writes through it.
    if (renameat(dirFd, temporary.c_str(), dirFd, name.c_str()) != 0) fail("Unable to replace " + name);
  } else if (renameat2(dirFd, temporary.c_str(), dirFd, name.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) return false;
    // These two codes mean the exclusive rename is not supported and lead to the link below;
    // others are real failures.
    if (errno != EINVAL && errno != ENOSYS) fail("Unable to name " + name);
    // A file system without that rename: a hard link is as exclusive.
    if (linkat(dirFd, temporary.c_str(), dirFd, name.c_str(), 0) != 0) {
      if (errno == EEXIST) return false;
      fail("Unable to name " + name);
    }
    // The link gave the file a second name, so the temporary one can go.
    unlinkat(dirFd, temporary.c_str(), 0);
  }
  // The new name reaches the disk with the folder.
  fsync(dirFd);
  return true;
}

void writeInFolder(int dirFd, const std::string& name, mode_t mode, const std::function<void(int fd)>& fill) {
  // With Replace::yes, place() returns true or throws, so its result needs no check.
  place(dirFd, writeTemporary(dirFd, name, mode, fill), name, Replace::yes);
}

int openFolder(const std::filesystem::path& folder) {
  // A bare file name such as "a.txt" has an empty parent path, meaning the current folder.
  const auto path = folder.empty() ? std::filesystem::path(".") : folder;
  // The mode applies to newly made folders only. An existing one keeps its own, unlike in
  // openPrivateFolder().
  if (g_mkdir_with_parents(path.c_str(), 0700) != 0) throwErrno("Unable to create " + path.string());
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throwErrno("Unable to open " + path.string());
  return fd;
}

// The mode is set at creation, less the umask: 0666 under umask 022 gives 0644. The mode of a
// replaced file is not carried over.
void writeReplacing(const std::filesystem::path& path, mode_t mode, const std::function<void(int)>& fill) {
  Descriptor folder(openFolder(path.parent_path()));
  writeInFolder(folder.get(), path.filename().string(), mode, fill);
}

// Cuts `name` to kMaxNameBytes at a character boundary, keeping its extension.
std::string shortened(std::string name) {
  if (name.size() <= kMaxNameBytes) return name;
  const auto dot = name.rfind('.');
  // An ending counts as extension only up to 16 bytes with its dot, and not when that dot starts
  // the name.
  std::string extension = dot != std::string::npos && dot > 0 && name.size() - dot <= 16 ? name.substr(dot) : "";
  std::string stem = name.substr(0, name.size() - extension.size());
  // With ".png", 196 bytes remain for the stem. The loop below steps back while the first byte cut
  // off is a UTF-8 continuation byte, so no character is split.
  std::size_t end = kMaxNameBytes - extension.size();
  while (end > 0 && (static_cast<unsigned char>(stem[end]) & 0xC0) == 0x80) --end;
  return stem.substr(0, end) + extension;
}

const char* subfolderName(PrivateFolder folder) {
  switch (folder) {
    case PrivateFolder::voice: return "voice";
    case PrivateFolder::video: return "video";
    case PrivateFolder::pasted: return "pasted";
    case PrivateFolder::temporary: return "temporary";
  }
  return "temporary";
}

}  // namespace

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

// fd_ is emptied before closing, so the destructor cannot close the same number again after it has
// been reused.
int FileDescriptor::close() { return ::close(std::exchange(fd_, -1)); }

int FileDescriptor::release() { return std::exchange(fd_, -1); }

matrix::Bytes readFileBytes(const std::filesystem::path& path) {
  gchar* contents = nullptr;
  gsize length = 0;
  GError* error = nullptr;
  if (!g_file_get_contents(path.c_str(), &contents, &length, &error)) {
    std::string message = error->message;
    g_error_free(error);
    throw std::runtime_error(message);
  }
  matrix::Bytes bytes(contents, contents + length);
  g_free(contents);
  return bytes;
}

std::string sanitizeFileName(std::string_view name) {
  std::string result;
  result.reserve(name.size());
  for (const char c : name) {
    // Without the cast, bytes of 128 and up would be negative where char is signed, and UTF-8
    // letters would pass for control characters.
    const bool forbidden = static_cast<unsigned char>(c) < 32 || c == '\\' || c == '/' || c == ':' || c == '*' ||
                           c == '?' || c == '"' || c == '<' || c == '>' || c == '|';
    result.push_back(forbidden ? '_' : c);
  }
  const auto first = result.find_first_not_of(' ');
  // Reached when the name is empty or only spaces.
  if (first == std::string::npos) return "file";
  result = result.substr(first, result.find_last_not_of(' ') - first + 1);
  // "." and ".." name folders, not files.
  if (result == "." || result == "..") return "file";
  return shortened(std::move(result));
}

void writeFileReplacing(const std::filesystem::path& path, std::span<const std::uint8_t> bytes, mode_t mode) {
  writeReplacing(path, mode, [&](int fd) { writeAll(fd, bytes.data(), bytes.size(), path.string()); });
}

void writeFileReplacing(const std::filesystem::path& path, std::string_view text, mode_t mode) {
  writeFileReplacing(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), mode);
}

void copyFileReplacing(const std::filesystem::path& source, const std::filesystem::path& path, mode_t mode) {
  // Opened before the target is touched, so an unreadable source changes nothing. Copying a file
  // onto itself works too, as the old content stays readable through this descriptor.
  Descriptor input(open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (input.get() < 0) throwErrno("Unable to read " + source.string());
  writeReplacing(path, mode, [&](int fd) {
    std::uint8_t buffer[64 * 1024];
    for (;;) {
      const auto n = ::read(input.get(), buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR) continue;
        throwErrno("Unable to read " + source.string());
      }
      if (n == 0) break;
      writeAll(fd, buffer, static_cast<std::size_t>(n), path.string());
    }
  });
}

int createFileIn(int dirFd, const std::string& name, mode_t mode) {
  // Another process may take the name between removal and creation. The exclusive open then fails
  // with EEXIST, and the pair is repeated, three times at most.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Whatever holds the name goes, a link included: it is never opened.
    if (unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT) throwErrno("Unable to replace " + name);
    const int fd = openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    if (errno != EEXIST) throwErrno("Unable to create " + name);
  }
  throwErrno("Unable to create " + name, EEXIST);
}

int openPrivateFolder(const std::filesystem::path& folder) {
  if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) throwErrno("Unable to create " + folder.string());
  // The checks below use this descriptor, not the path, so they concern the very folder that is
  // returned.
  Descriptor fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) throwErrno("Unable to open " + folder.string());
  struct stat status {};
  if (fstat(fd.get(), &status) != 0) throwErrno("Unable to read " + folder.string());
  if (status.st_uid != getuid()) throwErrno(folder.string() + " belongs to another user", EPERM);
  // The mask includes the setuid, setgid and sticky bits, so 0755 and 02700 are both set to 0700.
  if ((status.st_mode & 07777) != 0700 && fchmod(fd.get(), 0700) != 0) {
    throwErrno("Unable to make " + folder.string() + " private");
  }
  return fd.release();
}

PrivateFile::PrivateFile(std::filesystem::path path, std::weak_ptr<detail::PrivateFileRegistry> registry)
    : path_(std::move(path)), registry_(std::move(registry)) {}

PrivateFile::~PrivateFile() {
  release();
  if (auto registry = registry_.lock()) {
    // The weak pointer to this object has already expired when its destructor runs, so a live
    // entry belongs to another handle.
    auto found = registry->files.find(path_.string());
    // A newer file of the same name is not this one's to forget.
    if (found != registry->files.end() && found->second.expired()) registry->files.erase(found);
  }
}

void PrivateFile::release() {
  // Only the first call unlinks. After an early release() the destructor leaves alone whatever has
  // since taken the path.
  if (std::exchange(released_, true)) return;
  ::unlink(path_.c_str());
}

std::filesystem::path PrivateFiles::defaultRoot() {
  return std::filesystem::path(g_get_user_cache_dir()) / "net.vemko.tandrelchat" / "private";
}

PrivateFiles& PrivateFiles::instance() {
  static PrivateFiles files(defaultRoot());
  return files;
}

PrivateFiles::PrivateFiles(std::filesystem::path root)
    : root_(std::move(root)), files_(std::make_shared<detail::PrivateFileRegistry>()) {}

PrivateFiles::~PrivateFiles() {
  for (auto& [path, handle] : files_->files) {
    // release() does not touch the map, so the iteration stays valid, and a handle that lives on
    // will not unlink again.
    if (auto file = handle.lock()) file->release();
  }
}

std::filesystem::path PrivateFiles::folder(PrivateFolder folder) {
  // openPrivateFolder() checks only the last step of a path, so the root is opened on its own
  // first.
  Descriptor root(openPrivateFolder(root_));
  const auto path = root_ / subfolderName(folder);
  Descriptor sub(openPrivateFolder(path));
  return path;
}

std::shared_ptr<PrivateFile> PrivateFiles::track(std::filesystem::path path) {
  auto file = std::make_shared<PrivateFile>(path, files_);
  // A shared pointer here would keep the file until exit; assigning also replaces an expired entry
  // for the path.
  files_->files[path.string()] = file;
  return file;
}

std::shared_ptr<PrivateFile> PrivateFiles::writeForSource(PrivateFolder folder, std::string_view source,
                                                          std::span<const std::uint8_t> bytes,
                                                          std::string_view extension) {
  gchar* digest = g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(source.data()),
                                              source.size());
  // Half of the 64 hex digits, 128 bits, keeps names short with collisions still most unlikely.
  std::string name(digest, 32);
  g_free(digest);
  // "ogg" and ".ogg" thus give the same name.
  if (!extension.empty() && extension.front() == '.') extension.remove_prefix(1);
  if (!extension.empty()) name += "." + sanitizeFileName(extension);
  const auto path = this->folder(folder) / name;
  if (auto found = files_->files.find(path.string()); found != files_->files.end()) {
    // The hash covers `source` alone, so while a handle lives the given bytes are ignored.
    if (auto file = found->second.lock()) return file;
  }
  Descriptor dir(openPrivateFolder(path.parent_path()));
  writeInFolder(dir.get(), name, kPrivateFileMode, [&](int fd) { writeAll(fd, bytes.data(), bytes.size(), name); });
  return track(path);
}

std::shared_ptr<PrivateFile> PrivateFiles::writeNamed(PrivateFolder folder, std::string_view basename,
                                                      std::span<const std::uint8_t> bytes) {
  const auto clean = sanitizeFileName(basename);
  const auto dot = clean.rfind('.');
  // "a.tar.gz" splits into "a.tar" and ".gz"; ".profile" has no extension.
  const bool hasExtension = dot != std::string::npos && dot > 0;
  const auto stem = hasExtension ? clean.substr(0, dot) : clean;
  const auto extension = hasExtension ? clean.substr(dot) : std::string();
  const auto folderPath = this->folder(folder);
  Descriptor dir(openPrivateFolder(folderPath));
  // The content is written once, before the search for a name, so a taken name costs just another
  // rename.
  const auto temporary = writeTemporary(dir.get(), clean, kPrivateFileMode,
                                        [&](int fd) { writeAll(fd, bytes.data(), bytes.size(), clean); });
  for (int attempt = 0; attempt < 100; ++attempt) {
    // "photo.png" becomes, say, "photo-000000ff.png". A cleaned name of 200 bytes grows to 209.
    const auto name = stem + "-" + randomHex() + extension;
    if (place(dir.get(), temporary, name, Replace::no)) return track(folderPath / name);
  }
  // place() keeps the temporary file when a name is taken, so it is removed here once the attempts
  // run out.
  unlinkat(dir.get(), temporary.c_str(), 0);
  throwErrno("Unable to find a free name for " + clean, EEXIST);
}

}  // namespace tandrel::app
