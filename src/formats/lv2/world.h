#pragma once
// The process's one lilv world: the LV2 vocabulary bundles and, on demand, the
// plug-in bundles we scan or open. Every lilv call of the helper goes through here
// or through data it hands out, on the main thread.

#include <lilv/lilv.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "wire/error.h"

namespace orvane::lv2 {

/// A lilv node owned by the caller.
struct NodeDeleter {
  void operator()(LilvNode* node) const noexcept { lilv_node_free(node); }
};
using Node = std::unique_ptr<LilvNode, NodeDeleter>;

/// The URIs the host asks lilv about, made once per world.
struct Uris {
  explicit Uris(LilvWorld* world);
  Uris(const Uris&) = delete;
  Uris& operator=(const Uris&) = delete;

  Node input_port, output_port, audio_port, control_port, cv_port, atom_port;
  Node atom_supports, midi_event, time_position, minimum_size;
  Node connection_optional, integer, enumeration, toggled, sample_rate, logarithmic, not_on_gui;
  Node designation, latency, enabled, free_wheeling, reports_latency, is_side_chain;
  Node unit, unit_symbol, minor_version, micro_version, doap_name, instrument_plugin;
  Node patch_writable, patch_readable, rdfs_range, rdfs_label, lv2_minimum, lv2_maximum,
      lv2_default, lv2_name;
  Node state_interface, thread_safe_restore, required_feature, extension_data;
  Node x11_ui, ui_class;
};

/// The lilv world of this process with the vocabulary bundles loaded. Main thread.
class World {
 public:
  /// The process's world, made on first use. Main thread.
  [[nodiscard]] static World& get();

  World(const World&) = delete;
  World& operator=(const World&) = delete;
  ~World();

  [[nodiscard]] LilvWorld* lilv() const { return world_; }
  [[nodiscard]] const Uris& uris() const { return *uris_; }

  /// Loads the bundle folder at `path` once and answers its URI (a file URI ending in
  /// "/"). Fails when the folder or its manifest.ttl is missing or the manifest is
  /// not Turtle. Main thread.
  [[nodiscard]] Result<std::string> load_bundle(std::string_view path);

  /// The plug-ins described by the bundle `bundle_uri`, in URI order. Main thread.
  [[nodiscard]] std::vector<const LilvPlugin*> plugins_of(std::string_view bundle_uri) const;

  /// The plug-in `uri` of the bundle `bundle_uri`, or null. Main thread.
  [[nodiscard]] const LilvPlugin* find(std::string_view bundle_uri, std::string_view uri) const;

  /// A new URI node. Main thread.
  [[nodiscard]] Node uri(std::string_view text) const;

 private:
  World();

  LilvWorld* world_;
  std::unique_ptr<Uris> uris_;
  std::set<std::string> loaded_;  // bundle URIs
};

/// A node's text (URI, string or number as written), or "" for null. Any thread.
[[nodiscard]] std::string node_text(const LilvNode* node);

/// The local path of a file URI, or nothing for other URIs. Any thread.
[[nodiscard]] std::optional<std::string> file_path(const LilvNode* node);

/// Whether the file at `file` reads as Turtle; the error says where it does not.
/// Any thread.
[[nodiscard]] Result<void> check_turtle(const std::string& file);

}  // namespace orvane::lv2
