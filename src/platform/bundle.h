#pragma once
// Files and bundle folders as the plug-in loaders see them, and the one bundle
// loader every format goes through.
//
// A bundle is an existing directory. Its executable is, in this order:
//   1. Contents/<arch>-linux/<stem>.so   (arch: the architecture we were built for)
//   2. Contents/MacOS/<CFBundleExecutable of Contents/Info.plist>
//   3. Contents/MacOS/<stem>
// where <stem> is the bundle folder's name without its extension. A candidate counts
// only when it is a regular file (links followed). Formats with extra ways of finding
// an executable (VST2, CLAP) try them after this search fails.
//
// Everything here is safe on any thread. Nothing here reads or loads anything but
// regular files, so a FIFO or a device where a file is expected never blocks or
// floods us; text is read up to `kMaxTextFileSize`.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "wire/error.h"
#include "platform/plist.h"

namespace orvane::platform {

/// The largest text file (Info.plist, module descriptions) we read: far above any
/// real one, small enough that a hostile one cannot exhaust memory.
inline constexpr std::size_t kMaxTextFileSize = std::size_t{1} << 20;

/// The folder of our architecture in the Linux bundle layout.
#if defined(__x86_64__)
inline constexpr std::string_view kBundleArchFolder = "x86_64-linux";
#elif defined(__aarch64__)
inline constexpr std::string_view kBundleArchFolder = "aarch64-linux";
#else
#error "unsupported architecture: add its bundle folder name"
#endif

/// True when `path` exists and is a directory (links followed).
[[nodiscard]] bool is_directory(const std::string& path);
/// True when `path` exists and is a regular file (links followed).
[[nodiscard]] bool is_regular_file(const std::string& path);

/// The bytes of the regular file at `path`, at most `limit` of them. Never opens
/// anything but a regular file (links followed) and never blocks on one that is not.
/// Errors: "<path> isn't a regular file", "<path> is larger than <limit> bytes", or
/// the system error (missing, unreadable) with the context "reading <path>".
[[nodiscard]] Result<std::string> read_file(const std::string& path,
                                            std::size_t limit = kMaxTextFileSize);
/// As `read_file`, and the bytes must be valid UTF-8: else "<path> isn't UTF-8 text".
[[nodiscard]] Result<std::string> read_text_file(const std::string& path,
                                                 std::size_t limit = kMaxTextFileSize);

/// A bundle's `Contents/Info.plist` parsed, in either form, read by the rules of
/// `read_file`. Errors: those of `read_file`, or the parser's own description
/// (callers put the bundle or file in front of it).
[[nodiscard]] Result<plist::Document> read_info_plist(const std::string& bundle);

/// The `CFBundleExecutable` value of a bundle's `Contents/Info.plist`, white space
/// trimmed. The XML form is searched as text (the key, then the first `<string>`
/// with no other key between, its `&amp;`, `&lt;`, `&gt;` decoded in that order);
/// the binary form is parsed. Absent when the file has no such value; an error when
/// the file cannot be read by the rules of `read_file`, is neither UTF-8 text nor a
/// binary property list, or is a broken binary one.
[[nodiscard]] Result<std::optional<std::string>> bundle_executable_name(const std::string& bundle);

/// The executable of the bundle at `bundle` by the search at the top of this file.
/// Errors: "<bundle> isn't a bundle" (not a directory); "can't find the executable
/// in <bundle>", caused by the Info.plist's error when that file exists but could not
/// be read (a FIFO, a link to a device, too large, neither UTF-8 text nor a sound
/// binary property list).
[[nodiscard]] Result<std::string> bundle_executable(const std::string& bundle);

/// A shared object opened with the dynamic loader (lazy binding, local symbols).
/// Owns the loader's handle and closes it when destroyed, unless `release` gave it
/// up. Move-only. Entry and exit functions are the caller's business.
class Library {
 public:
  /// Opens the file at `file`. A file that exists but is not a regular file (a FIFO,
  /// a device, a directory) is refused with "<file> isn't a regular file" without
  /// being opened; every other failure is the loader's own text (dlerror). Callers
  /// add their context ("loading <file>"). A name without "/" is taken relative to
  /// the current directory, never searched for in the loader's library path.
  [[nodiscard]] static Result<Library> open(const std::string& file);

  Library(Library&& other) noexcept;
  Library& operator=(Library&& other) noexcept;
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  ~Library();

  /// The address of the exported symbol `name`; null when it is not exported (or
  /// is exported with a null value).
  [[nodiscard]] void* symbol(const std::string& name) const;
  /// The address of the exported symbol `name`, which may be null when the library
  /// defines it so. Error: the loader's text when the library does not export it.
  [[nodiscard]] Result<void*> resolve(const std::string& name) const;

  /// The loader's handle (what `ModuleEntry` takes); null after `release`.
  [[nodiscard]] void* handle() const { return handle_; }
  /// The file this library was opened from, as given to `open`.
  [[nodiscard]] const std::string& file() const { return file_; }
  /// Gives up ownership: the library stays loaded for the life of the process (for
  /// plug-ins that leave threads or exit handlers behind). Returns the handle.
  void* release();

 private:
  Library(std::string file, void* handle) : file_(std::move(file)), handle_(handle) {}

  std::string file_;
  void* handle_ = nullptr;
};

/// Finds the executable of the bundle at `bundle` (`bundle_executable`) and opens
/// it (`Library::open`). The open's error gets the context "loading <executable>".
[[nodiscard]] Result<Library> load_bundle(const std::string& bundle);

}  // namespace orvane::platform
