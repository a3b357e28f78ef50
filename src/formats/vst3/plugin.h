#pragma once
// One opened VST3 class as a `Plugin`: opening and connecting the component and its
// controller, parameters, the saved-state chunk, the embedded editor, the idle that
// turns the plug-in's callbacks into notices, and creating the processor.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "formats/vst3/host.h"
#include "formats/vst3/instance.h"
#include "wire/plugin.h"

namespace orvane::vst3 {

/// The magic of our saved-state chunk, "LVS3" in ASCII.
inline constexpr std::uint8_t kStateMagic[4] = {'L', 'V', 'S', '3'};
inline constexpr std::uint32_t kStateVersion = 1;

class Vst3Plugin final : public Plugin {
 public:
  /// Opens the class `info` names. Main thread.
  [[nodiscard]] static Result<std::unique_ptr<Vst3Plugin>> open(const PluginInfo& info);

  ~Vst3Plugin() override;

  [[nodiscard]] const PluginInfo& info() const override { return info_; }
  [[nodiscard]] std::vector<ParamInfo> params() override;
  [[nodiscard]] double value(std::uint32_t id) override;
  void set_value(std::uint32_t id, double value) override;
  [[nodiscard]] std::string format_value(std::uint32_t id, double value) override;
  [[nodiscard]] std::optional<double> parse_value(std::uint32_t id, std::string_view text) override;
  [[nodiscard]] std::uint32_t latency() override;
  [[nodiscard]] Result<std::vector<std::uint8_t>> save_state() override;
  [[nodiscard]] Result<void> load_state(std::span<const std::uint8_t> bytes) override;
  [[nodiscard]] bool has_editor() override;
  [[nodiscard]] bool editor_available(WindowHost& windows) override;
  [[nodiscard]] Result<void> open_editor(WindowHost& windows) override;
  void close_editor(WindowHost& windows) override;
  [[nodiscard]] bool editor_open() override { return editor_.has_value(); }
  [[nodiscard]] std::optional<std::pair<std::uint32_t, std::uint32_t>> editor_resized(
      std::uint32_t width, std::uint32_t height) override;
  [[nodiscard]] std::vector<Notice> idle(WindowHost& windows) override;
  [[nodiscard]] Result<std::unique_ptr<Processor>> processor(double sample_rate,
                                                             std::uint32_t max_frames) override;

  /// The instance, for tests and the processor.
  [[nodiscard]] const std::shared_ptr<Instance>& instance() const { return instance_; }
  /// The editor's frame while an editor is open.
  [[nodiscard]] Frame* editor_frame() const { return editor_ ? editor_->frame.get() : nullptr; }

 private:
  struct Editor {
    Ref<IPlugView> view;
    Ref<Frame> frame;
    std::uint32_t window = 0;
  };
  enum class Support : std::uint8_t { Unknown, No, Yes };

  Vst3Plugin(PluginInfo info, std::shared_ptr<Instance> instance)
      : info_(std::move(info)), instance_(std::move(instance)) {}
  void drop_editor(Editor& editor);
  void note_latency(std::vector<Notice>& notices, std::uint32_t samples);
  /// Acts on the restart flags the plug-in raised since the last idle, merged.
  void restart(std::vector<Notice>& notices, int32 flags);

  PluginInfo info_;
  std::shared_ptr<Instance> instance_;
  std::optional<Editor> editor_;
  bool processor_taken_ = false;
  Support editor_support_ = Support::Unknown;
  // The latency Orvane last heard of, through `latency()` or a notice.
  std::optional<std::uint32_t> reported_latency_;
  // A latency notice owed since the processor was created.
  std::optional<std::uint32_t> latency_notice_;
};

}  // namespace orvane::vst3
