/*
 * Implements the process-wide URID table and the per-instance features handed to LV2 plug-ins.
 * UridMap gives out ids from 1 in first-seen order under a mutex, keeping the texts in a deque so
 * its string_view keys and the pointers `unmap` returns stay valid as it grows. The Features
 * constructor fills the options array and the log, worker and state-path structs, then the feature
 * list and its null-terminated pointer array. Each callback gets the Features object as its
 * handle, so that object must keep its address. Log lines go straight to stderr, and path strings
 * come from malloc so `on_free_path` can release them.
 */
#include "formats/lv2/features.h"

#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/parameters/parameters.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace orvane::lv2 {
namespace {

// Heap copy with a terminating NUL, released with std::free; null when allocation fails.
char* copy_c(std::string_view text) noexcept {
  auto* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

// One write per line keeps lines from different threads whole; no allocation, as
// plug-ins log from wherever they are.
void write_line(const char* label, const char* format, va_list args) noexcept {
  // Fixed buffer: longer messages are cut to fit.
  char line[1024];
  int head = std::snprintf(line, sizeof line, "LV2 %s: ", label);
  if (head < 0) return;
  // vsnprintf returns the length it wanted, not what fit, hence the clamp below; a null format
  // leaves only the label.
  int body = format != nullptr
                 ? std::vsnprintf(line + head, sizeof line - static_cast<std::size_t>(head),
                                  format, args)
                 : 0;
  if (body < 0) body = 0;
  // E.g. the head "LV2 warning: " of 13 bytes and a 2000-byte message: length becomes 1023 and no
  // room is left for a newline, so byte 1022 is replaced by '\n' and 1023 bytes are written.
  std::size_t length = std::min(sizeof line - 1, static_cast<std::size_t>(head + body));
  if (length == 0 || line[length - 1] != '\n') {
    if (length == sizeof line - 1) --length;
    line[length++] = '\n';
  }
  std::size_t done = 0;
  // write may take only part of the line; the loop continues after the written bytes and gives up
  // on an error or a zero return.
  while (done < length) {
    const ssize_t written = ::write(STDERR_FILENO, line + done, length - done);
    if (written <= 0) break;
    done += static_cast<std::size_t>(written);
  }
}

// Mapped once, on the first log call, through the function-local static below.
struct LogUrids {
  LV2_URID error = URIDS().map(LV2_LOG__Error);
  LV2_URID warning = URIDS().map(LV2_LOG__Warning);
};

const LogUrids& log_urids() {
  static const LogUrids urids;
  return urids;
}

// Only error and warning messages reach stderr; every other message type is dropped. 0 is returned
// either way.
int log_vprintf(LV2_Log_Handle, LV2_URID type, const char* format, va_list args) noexcept {
  const LogUrids& urids = log_urids();
  if (type == urids.error) {
    write_line("error", format, args);
  } else if (type == urids.warning) {
    write_line("warning", format, args);
  }
  return 0;
}

// The variadic form packs its arguments and takes the same path.
int log_printf(LV2_Log_Handle handle, LV2_URID type, const char* format, ...) noexcept {
  va_list args;
  va_start(args, format);
  const int result = log_vprintf(handle, type, format, args);
  va_end(args);
  return result;
}

}  // namespace

// ---- URIDs ----

LV2_URID UridMap::map(std::string_view uri) {
  // Lookup and insertion happen under one lock, so concurrent first maps of the same URI get a
  // single id.
  std::lock_guard guard(lock_);
  if (const auto it = ids_.find(uri); it != ids_.end()) return it->second;
  // A deque keeps earlier elements in place as it grows, so the views in `ids_` and the texts
  // returned by `unmap` stay valid.
  uris_.emplace_back(uri);
  // Ids are 1-based: the first URI gets 1, the third gets 3. This leaves 0 free as the failure
  // value of the C callbacks.
  const auto id = static_cast<LV2_URID>(uris_.size());
  // The key views the stored copy, not the caller's text.
  ids_.emplace(uris_.back(), id);
  return id;
}

const char* UridMap::unmap(LV2_URID urid) {
  std::lock_guard guard(lock_);
  // Id 0 and ids never handed out yield null.
  if (urid == 0 || urid > uris_.size()) return nullptr;
  return uris_[urid - 1].c_str();
}

// C entry point: a null handle, a null URI or an exception such as a failed allocation gives 0.
LV2_URID UridMap::on_map(LV2_URID_Map_Handle handle, const char* uri) noexcept {
  if (handle == nullptr || uri == nullptr) return 0;
  try {
    return static_cast<UridMap*>(handle)->map(uri);
  } catch (...) {
    return 0;
  }
}

const char* UridMap::on_unmap(LV2_URID_Unmap_Handle handle, LV2_URID urid) noexcept {
  if (handle == nullptr) return nullptr;
  return static_cast<UridMap*>(handle)->unmap(urid);
}

// Made on the first call and kept for the life of the process.
UridMap& URIDS() {
  static UridMap map;
  return map;
}

// ---- Features ----

bool Features::supported(std::string_view uri) {
  // Features `instantiate` accepts as required; the first ten are supplied by the constructor
  // below.
  static constexpr std::string_view kOffered[] = {
      LV2_URID__map,        LV2_URID__unmap,      LV2_OPTIONS__options,
      LV2_BUF_SIZE__boundedBlockLength, LV2_LOG__log, LV2_WORKER__schedule,
      LV2_STATE__makePath,  LV2_STATE__mapPath,   LV2_STATE__freePath,
      LV2_STATE__loadDefaultState,
      // Properties of the plug-in that ask nothing of the host, or that the host meets
      // anyway (separate buffers for inputs and outputs).
      LV2_CORE__hardRTCapable, LV2_CORE__inPlaceBroken, LV2_CORE__isLive,
      LV2_STATE__threadSafeRestore};
  for (const std::string_view offered : kOffered) {
    if (offered == uri) return true;
  }
  return false;
}

// The maximum block size is offered as the nominal size too; the minimum stays 1.
Features::Features(double sample_rate, std::uint32_t max_block, std::string state_folder)
    : sample_rate_f_(static_cast<float>(sample_rate)),
      sample_rate_(sample_rate),
      max_block_(static_cast<std::int32_t>(max_block)),
      nominal_block_(static_cast<std::int32_t>(max_block)),
      sequence_size_(static_cast<std::int32_t>(kSequenceSize)),
      state_folder_(std::move(state_folder)) {
  UridMap& urids = URIDS();
  const LV2_URID atom_int = urids.map(LV2_ATOM__Int);
  const LV2_URID atom_float = urids.map(LV2_ATOM__Float);
  // Each option points at a member, not a copy, so the Features object must not move while the
  // plug-in holds the array.
  const auto option = [&](const char* key, LV2_URID type, const void* value) {
    options_.push_back(LV2_Options_Option{LV2_OPTIONS_INSTANCE, 0, urids.map(key),
                                          sizeof(std::int32_t), type, value});
  };
  option(LV2_PARAMETERS__sampleRate, atom_float, &sample_rate_f_);
  option(LV2_BUF_SIZE__minBlockLength, atom_int, &min_block_);
  option(LV2_BUF_SIZE__maxBlockLength, atom_int, &max_block_);
  option(LV2_BUF_SIZE__nominalBlockLength, atom_int, &nominal_block_);
  option(LV2_BUF_SIZE__sequenceSize, atom_int, &sequence_size_);
  // An all-zero entry ends the options list; `options_` must not grow after `features_` has taken
  // its data pointer.
  options_.push_back(LV2_Options_Option{LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr});

  log_ = LV2_Log_Log{this, log_printf, log_vprintf};
  worker_ = LV2_Worker_Schedule{this, on_schedule};
  make_path_ = LV2_State_Make_Path{this, on_make_path};
  map_path_ = LV2_State_Map_Path{this, on_abstract_path, on_absolute_path};
  free_path_ = LV2_State_Free_Path{this, on_free_path};

  // boundedBlockLength and loadDefaultState carry no data; they only state what the host does.
  features_ = {
      {LV2_URID__map, &urids.map_feature},
      {LV2_URID__unmap, &urids.unmap_feature},
      {LV2_OPTIONS__options, options_.data()},
      {LV2_BUF_SIZE__boundedBlockLength, nullptr},
      {LV2_LOG__log, &log_},
      {LV2_WORKER__schedule, &worker_},
      {LV2_STATE__makePath, &make_path_},
      {LV2_STATE__mapPath, &map_path_},
      {LV2_STATE__freePath, &free_path_},
      {LV2_STATE__loadDefaultState, nullptr},
  };
  // The pointer array is built once `features_` is complete and ends with null, as `instantiate`
  // expects.
  for (const LV2_Feature& feature : features_) pointers_.push_back(&feature);
  pointers_.push_back(nullptr);
}

// With no scheduler installed, requests fail with LV2_WORKER_ERR_UNKNOWN.
LV2_Worker_Status Features::on_schedule(LV2_Worker_Schedule_Handle handle, std::uint32_t size,
                                        const void* data) noexcept {
  if (handle == nullptr) return LV2_WORKER_ERR_UNKNOWN;
  // Pairs with the release store in `set_work_scheduler`.
  WorkScheduler* scheduler =
      static_cast<Features*>(handle)->scheduler_.load(std::memory_order_acquire);
  if (scheduler == nullptr) return LV2_WORKER_ERR_UNKNOWN;
  return scheduler->schedule(size, data);
}

// Files a plug-in makes for its state live in the instance's own folder; states refer
// to every file by its absolute path, so no path needs mapping back.
char* Features::on_make_path(LV2_State_Make_Path_Handle handle, const char* path) noexcept {
  // E.g. the folder "/tmp/s" and the path "sub/a.wav" give "/tmp/s/sub/a.wav", and "/tmp/s/sub" is
  // created first.
  if (handle == nullptr || path == nullptr) return nullptr;
  try {
    const auto* self = static_cast<Features*>(handle);
    const std::filesystem::path full = std::filesystem::path(self->state_folder_) / path;
    std::error_code ec;
    std::filesystem::create_directories(full.parent_path(), ec);
    return copy_c(full.string());
  } catch (...) {
    return nullptr;
  }
}

// Paths are kept as given, so an absolute path stays absolute in the state.
char* Features::on_abstract_path(LV2_State_Map_Path_Handle, const char* path) noexcept {
  return path != nullptr ? copy_c(path) : nullptr;
}

// Absolute paths pass through; a relative one is taken against the state folder, so "a.wav"
// becomes "<folder>/a.wav".
char* Features::on_absolute_path(LV2_State_Map_Path_Handle handle, const char* path) noexcept {
  if (handle == nullptr || path == nullptr) return nullptr;
  if (path[0] == '/') return copy_c(path);
  try {
    const auto* self = static_cast<Features*>(handle);
    return copy_c((std::filesystem::path(self->state_folder_) / path).string());
  } catch (...) {
    return nullptr;
  }
}

// Releases strings made by copy_c.
void Features::on_free_path(LV2_State_Free_Path_Handle, char* path) noexcept {
  std::free(path);
}

}  // namespace orvane::lv2
