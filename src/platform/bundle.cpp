/*
 * Reads files with a size cap and a regular-file check, finds the executable inside a plug-in
 * bundle, and loads it as a shared library. `read_file` underlies the Info.plist readers.
 * `bundle_executable` tries a Linux-style `.so` named after the bundle's stem, then the Info.plist
 * `CFBundleExecutable` name, then the stem, those two under `Contents/MacOS`. `Library` owns one
 * loader handle, hands it over on move, and closes it on destruction unless `release` gave it up.
 * `load_bundle` chains the lookup and the load, adding the file name to any error.
 */
#include "platform/bundle.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "wire/text.h"

namespace orvane::platform {
namespace {

using plist::Value;

// The first bytes of the binary form; anything else is taken for XML text.
constexpr std::string_view kBinaryPlistMagic = "bplist";

// Replaces left to right without rescanning inserted text; for example "a&amp;b" with "&amp;" →
// "&" gives "a&b".
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  for (std::size_t at = text.find(from); at != std::string_view::npos; at = text.find(from)) {
    out.append(text.substr(0, at)).append(to);
    text.remove_prefix(at + from.size());
  }
  return out.append(text);
}

Error not_regular(const std::string& path) {
  return Error(lossy_utf8(path) + " isn't a regular file", ErrorKind::InvalidInput);
}

// Reads the loader's most recent message, which this also clears, with a fixed text when none is
// pending.
std::string loader_error() {
  const char* text = ::dlerror();
  return text ? lossy_utf8(text) : std::string("unknown loader error");
}

// Owns one descriptor and closes it when destroyed if it is valid. Copying is deleted, so each
// early return in `read_file` closes the file exactly once.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<std::string> read_file(const std::string& path, std::size_t limit) {
  const auto os_error = [&path] { return Error::last_os().context("reading " + lossy_utf8(path)); };
  // Looking before opening keeps us from opening devices at all; opening without
  // blocking and looking again at what was opened closes the race with a swap.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(os_error());
  if (!S_ISREG(st.st_mode)) return fail(not_regular(path));
  const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return fail(os_error());
  if (::fstat(fd.get(), &st) != 0) return fail(os_error());
  if (!S_ISREG(st.st_mode)) return fail(not_regular(path));
  const auto too_large = [&] {
    return Error(lossy_utf8(path) + " is larger than " + std::to_string(limit) + " bytes",
                 ErrorKind::InvalidData);
  };
  // A reported size over the cap fails before any byte is read.
  if (static_cast<std::uint64_t>(st.st_size) > limit) return fail(too_large());

  // The size is only a hint (files of /proc report 0, a file may grow meanwhile): read
  // until the end or one byte past the limit.
  std::string bytes;
  std::size_t used = 0;
  for (;;) {
    // The buffer first grows to the reported size plus one, so a file of exactly that size ends
    // with a zero-byte read. After that it doubles, capped at `limit + 1`. Example with limit 100
    // and a reported size of 0: the buffer goes 1, 2, 4 … 64, 101. Once 101 bytes are in, it can't
    // grow and the read fails as too large.
    if (used == bytes.size()) {
      const std::size_t grown =
          std::max<std::size_t>(bytes.size() * 2, static_cast<std::size_t>(st.st_size) + 1);
      bytes.resize(std::min(grown, limit + 1));
      if (used == bytes.size()) return fail(too_large());
    }
    const ssize_t n = ::read(fd.get(), bytes.data() + used, bytes.size() - used);
    // An interrupted read is retried without advancing.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error());
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  bytes.resize(used);
  return bytes;
}

Result<std::string> read_text_file(const std::string& path, std::size_t limit) {
  // Validity is checked on the whole contents, so an invalid byte anywhere fails the read.
  std::string text = ORVANE_TRY(read_file(path, limit));
  if (!is_valid_utf8(text)) {
    return fail(lossy_utf8(path) + " isn't UTF-8 text", ErrorKind::InvalidData);
  }
  return text;
}

Result<plist::Document> read_info_plist(const std::string& bundle) {
  const std::string bytes = ORVANE_TRY(read_file(bundle + "/Contents/Info.plist"));
  return plist::read(bytes);
}

Result<std::optional<std::string>> bundle_executable_name(const std::string& bundle) {
  const std::string file = bundle + "/Contents/Info.plist";
  const std::string plist = ORVANE_TRY(read_file(file));
  // Binary plists go through the full parser. XML text is scanned by plain string search for just
  // this key.
  if (plist.starts_with(kBinaryPlistMagic)) {
    const auto document = ORVANE_TRY_CTX(plist::read(plist), lossy_utf8(file));
    const Value* value = document.root.find("CFBundleExecutable");
    if (value == nullptr || value->string() == nullptr) return std::nullopt;
    return std::string(trim_white_space(*value->string()));
  }
  if (!is_valid_utf8(plist)) {
    return fail(lossy_utf8(file) + " isn't UTF-8 text", ErrorKind::InvalidData);
  }
  const std::size_t key = plist.find("<key>CFBundleExecutable</key>");
  if (key == std::string::npos) return std::nullopt;
  const std::string_view rest = std::string_view(plist).substr(key);
  const std::size_t open = rest.find("<string>");
  if (open == std::string_view::npos) return std::nullopt;
  // 8 is the length of "<string>".
  const std::size_t start = open + 8;
  const std::size_t close = rest.find("</string>", start);
  if (close == std::string_view::npos) return std::nullopt;
  // The value must belong to this key, not to a later one.
  std::size_t keys = 0;
  for (std::size_t at = rest.find("<key>"); at != std::string_view::npos && at < start;
       at = rest.find("<key>", at + 5)) {
    ++keys;
  }
  if (keys != 1) return std::nullopt;
  std::string value(trim_white_space(rest.substr(start, close - start)));
  // Only these three entities are decoded; any other entity stays as written.
  value = replace_all(value, "&amp;", "&");
  value = replace_all(value, "&lt;", "<");
  return replace_all(value, "&gt;", ">");
}

Result<std::string> bundle_executable(const std::string& bundle) {
  const std::string shown = lossy_utf8(bundle);
  if (!is_directory(bundle)) return fail(shown + " isn't a bundle", ErrorKind::InvalidInput);
  const auto stem = path_file_stem(bundle);
  const bool has_stem = stem && !stem->empty();
  const std::string macos = bundle + "/Contents/MacOS/";

  if (has_stem) {
    std::string linux_layout = bundle + "/Contents/";
    linux_layout.append(kBundleArchFolder).append("/").append(*stem).append(".so");
    // Only a regular file counts. A directory or device at this path makes the search move on.
    if (is_regular_file(linux_layout)) return linux_layout;
  }
  // Errors reading Info.plist don't stop the search. They matter only when no candidate exists.
  const auto name = bundle_executable_name(bundle);
  if (name && *name && !(*name)->empty()) {
    const std::string named = macos + **name;
    if (is_regular_file(named)) return named;
  }
  if (has_stem) {
    const std::string by_stem = macos + std::string(*stem);
    if (is_regular_file(by_stem)) return by_stem;
  }

  std::string message = "can't find the executable in " + shown;
  // A missing Info.plist is ordinary; one we refused to read is worth naming.
  const bool plist_missing =
      !name && (name.error().os_code() == ENOENT || name.error().os_code() == ENOTDIR);
  if (name || plist_missing) return fail(std::move(message));
  return fail(name.error().context(std::move(message)));
}

Result<Library> Library::open(const std::string& file) {
  struct stat st {};
  // dlopen would block on a FIFO and read a device forever; a missing file is left
  // to the loader, whose text says so.
  if (::stat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return fail(not_regular(file));
  // A name without a slash would be searched for in the loader's library path.
  const std::string load_name = file.find('/') == std::string::npos ? "./" + file : file;
  // Symbols are bound on first use and kept out of the global namespace for later loads.
  void* handle = ::dlopen(load_name.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) return fail(loader_error());
  return Library(file, handle);
}

Library::Library(Library&& other) noexcept
    : file_(std::move(other.file_)), handle_(std::exchange(other.handle_, nullptr)) {}

Library& Library::operator=(Library&& other) noexcept {
  if (this != &other) {
    // The handle held before the move is closed first, so assigning never leaks it;
    // self-assignment keeps it.
    if (handle_ != nullptr) ::dlclose(handle_);
    file_ = std::move(other.file_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

Library::~Library() {
  if (handle_ != nullptr) ::dlclose(handle_);
}

void* Library::symbol(const std::string& name) const {
  // Null means either a missing symbol or a released library; `resolve` tells these apart.
  return handle_ != nullptr ? ::dlsym(handle_, name.c_str()) : nullptr;
}

Result<void*> Library::resolve(const std::string& name) const {
  if (handle_ == nullptr) return fail("resolving " + name + " in a released library");
  ::dlerror();
  void* address = ::dlsym(handle_, name.c_str());
  if (address == nullptr) {
    if (const char* text = ::dlerror()) return fail(lossy_utf8(text));
  }
  return address;
}

void* Library::release() {
  // The caller takes over the handle; this object will no longer close it.
  return std::exchange(handle_, nullptr);
}

Result<Library> load_bundle(const std::string& bundle) {
  const std::string executable = ORVANE_TRY(bundle_executable(bundle));
  return ORVANE_TRY_CTX(Library::open(executable), "loading " + lossy_utf8(executable));
}

}  // namespace orvane::platform
