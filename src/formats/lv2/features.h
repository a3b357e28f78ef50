#pragma once
// What the host offers LV2 plug-ins: the process's URID table and, per instance, the
// feature array handed to `instantiate` (URID map/unmap, options, bounded block
// length, log, worker schedule, state paths).

#include <lv2/core/lv2.h>
#include <lv2/log/log.h>
#include <lv2/options/options.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace orvane::lv2 {

/// The process's URI ↔ URID table. Plug-ins map from any thread (some while running),
/// so every call takes the table's lock; unmapped texts stay valid for the process.
class UridMap {
 public:
  /// The id of `uri`, made on first use; 0 for null. Any thread; takes a lock.
  [[nodiscard]] LV2_URID map(std::string_view uri);
  /// The URI of `urid`, or null when it was never handed out. Any thread; takes a lock.
  [[nodiscard]] const char* unmap(LV2_URID urid);

  LV2_URID_Map map_feature{this, &UridMap::on_map};
  LV2_URID_Unmap unmap_feature{this, &UridMap::on_unmap};

 private:
  static LV2_URID on_map(LV2_URID_Map_Handle handle, const char* uri) noexcept;
  static const char* on_unmap(LV2_URID_Unmap_Handle handle, LV2_URID urid) noexcept;

  std::mutex lock_;
  std::unordered_map<std::string_view, LV2_URID> ids_;  // keys point into uris_
  std::deque<std::string> uris_;                        // urid - 1 → URI
};

/// The process's URID table.
[[nodiscard]] UridMap& URIDS();

/// Where the plug-in's worker requests go. The processing side installs one before the
/// plug-in runs; without one, requests are refused.
class WorkScheduler {
 public:
  virtual ~WorkScheduler() = default;
  /// Called by the plug-in from `run` (audio thread) or from a restore (main thread).
  virtual LV2_Worker_Status schedule(std::uint32_t size, const void* data) noexcept = 0;
};

/// The features of one instance. Built on the main thread before `instantiate`, kept
/// at a fixed address for the instance's life (the plug-in keeps pointers into it).
class Features {
 public:
  /// `state_folder` is where `state:makePath` creates files, made on first use.
  Features(double sample_rate, std::uint32_t max_block, std::string state_folder);
  Features(const Features&) = delete;
  Features& operator=(const Features&) = delete;

  /// The null-terminated array for `instantiate`. Main thread.
  [[nodiscard]] const LV2_Feature* const* array() const { return pointers_.data(); }

  /// Whether the host offers the feature `uri` (or it asks nothing of the host).
  /// Any thread.
  [[nodiscard]] static bool supported(std::string_view uri);

  /// Routes worker requests to `scheduler` (null refuses them). Main thread, while
  /// the plug-in does not run; pairs with the acquire load in the schedule callback.
  void set_work_scheduler(WorkScheduler* scheduler) {
    scheduler_.store(scheduler, std::memory_order_release);
  }

  [[nodiscard]] double sample_rate() const { return sample_rate_; }
  [[nodiscard]] std::uint32_t max_block() const { return static_cast<std::uint32_t>(max_block_); }

 private:
  static LV2_Worker_Status on_schedule(LV2_Worker_Schedule_Handle handle, std::uint32_t size,
                                       const void* data) noexcept;
  static char* on_make_path(LV2_State_Make_Path_Handle handle, const char* path) noexcept;
  static char* on_abstract_path(LV2_State_Map_Path_Handle handle, const char* path) noexcept;
  static char* on_absolute_path(LV2_State_Map_Path_Handle handle, const char* path) noexcept;
  static void on_free_path(LV2_State_Free_Path_Handle handle, char* path) noexcept;

  float sample_rate_f_;
  double sample_rate_;
  std::int32_t min_block_ = 1;
  std::int32_t max_block_;
  std::int32_t nominal_block_;
  std::int32_t sequence_size_;
  std::string state_folder_;
  std::atomic<WorkScheduler*> scheduler_{nullptr};

  std::vector<LV2_Options_Option> options_;
  LV2_Log_Log log_;
  LV2_Worker_Schedule worker_;
  LV2_State_Make_Path make_path_;
  LV2_State_Map_Path map_path_;
  LV2_State_Free_Path free_path_;
  std::vector<LV2_Feature> features_;
  std::vector<const LV2_Feature*> pointers_;
};

/// The atom sequence capacity, in bytes, of the host's event buffers (at least each
/// port's `rsz:minimumSize`), offered to plug-ins as `bufsz:sequenceSize`.
inline constexpr std::uint32_t kSequenceSize = 65536;

}  // namespace orvane::lv2
