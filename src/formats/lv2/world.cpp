/*
 * Builds and owns the process's single lilv world and the URI nodes the host queries. The
 * constructor loads only the LV2 vocabulary bundles found in the LV2 folders, then the
 * specifications and plug-in classes, and only after that makes the `Uris`. Plug-in bundles are
 * added one at a time by `load_bundle`, which canonicalises the folder and validates its manifest
 * with serd before handing it to lilv; `loaded_` remembers bundle URIs so each is loaded once.
 * `plugins_of` and `find` then pick a bundle's plug-ins out of everything loaded, and the free
 * helpers turn nodes into text or local paths.
 */
#include "formats/lv2/world.h"

#include <lv2/atom/atom.h>
#include <lv2/core/lv2.h>
#include <lv2/midi/midi.h>
#include <lv2/patch/patch.h>
#include <lv2/port-props/port-props.h>
#include <lv2/resize-port/resize-port.h>
#include <lv2/state/state.h>
#include <lv2/time/time.h>
#include <lv2/ui/ui.h>
#include <lv2/units/units.h>
#include <serd/serd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "wire/lv2_folders.h"
#include "wire/text.h"

namespace orvane::lv2 {
namespace fs = std::filesystem;
namespace {

constexpr const char* kRdfs = "http://www.w3.org/2000/01/rdf-schema#";
constexpr const char* kDoap = "http://usefulinc.com/ns/doap#";

Node make(LilvWorld* world, const char* uri) {
  return Node(lilv_new_uri(world, uri));
}
Node make(LilvWorld* world, const std::string& uri) {
  return make(world, uri.c_str());
}

struct TurtleCheck {
  std::string message;
};

// Serd error sink for `check_turtle`. Only the first error is kept; later ones return early
// because `message` is already set.
SerdStatus on_turtle_error(void* handle, const SerdError* error) noexcept {
  auto* check = static_cast<TurtleCheck*>(handle);
  if (check == nullptr || error == nullptr || !check->message.empty()) return SERD_SUCCESS;
  char text[256] = {};
  va_list args;
  // The argument list is copied before formatting, since serd still owns the original.
  va_copy(args, *error->args);
  std::vsnprintf(text, sizeof text, error->fmt, args);
  va_end(args);
  std::string_view line = text;
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.remove_suffix(1);
  check->message = "line " + std::to_string(error->line) + " column " +
                   std::to_string(error->col) + ": " + lossy_utf8(line);
  return SERD_SUCCESS;
}

}  // namespace

Uris::Uris(LilvWorld* w)
    : input_port(make(w, LV2_CORE__InputPort)),
      output_port(make(w, LV2_CORE__OutputPort)),
      audio_port(make(w, LV2_CORE__AudioPort)),
      control_port(make(w, LV2_CORE__ControlPort)),
      cv_port(make(w, LV2_CORE__CVPort)),
      atom_port(make(w, LV2_ATOM__AtomPort)),
      atom_supports(make(w, LV2_ATOM__supports)),
      midi_event(make(w, LV2_MIDI__MidiEvent)),
      time_position(make(w, LV2_TIME__Position)),
      minimum_size(make(w, LV2_RESIZE_PORT__minimumSize)),
      connection_optional(make(w, LV2_CORE__connectionOptional)),
      integer(make(w, LV2_CORE__integer)),
      enumeration(make(w, LV2_CORE__enumeration)),
      toggled(make(w, LV2_CORE__toggled)),
      sample_rate(make(w, LV2_CORE__sampleRate)),
      logarithmic(make(w, LV2_PORT_PROPS__logarithmic)),
      not_on_gui(make(w, LV2_PORT_PROPS__notOnGUI)),
      designation(make(w, LV2_CORE__designation)),
      latency(make(w, LV2_CORE__latency)),
      enabled(make(w, LV2_CORE_PREFIX "enabled")),
      free_wheeling(make(w, LV2_CORE__freeWheeling)),
      reports_latency(make(w, LV2_CORE__reportsLatency)),
      is_side_chain(make(w, LV2_CORE_PREFIX "isSideChain")),
      unit(make(w, LV2_UNITS__unit)),
      unit_symbol(make(w, LV2_UNITS__symbol)),
      minor_version(make(w, LV2_CORE__minorVersion)),
      micro_version(make(w, LV2_CORE__microVersion)),
      doap_name(make(w, std::string(kDoap) + "name")),
      instrument_plugin(make(w, LV2_CORE__InstrumentPlugin)),
      patch_writable(make(w, LV2_PATCH__writable)),
      patch_readable(make(w, LV2_PATCH__readable)),
      rdfs_range(make(w, std::string(kRdfs) + "range")),
      rdfs_label(make(w, std::string(kRdfs) + "label")),
      lv2_minimum(make(w, LV2_CORE__minimum)),
      lv2_maximum(make(w, LV2_CORE__maximum)),
      lv2_default(make(w, LV2_CORE__default)),
      lv2_name(make(w, LV2_CORE__name)),
      state_interface(make(w, LV2_STATE__interface)),
      thread_safe_restore(make(w, LV2_STATE__threadSafeRestore)),
      required_feature(make(w, LV2_CORE__requiredFeature)),
      extension_data(make(w, LV2_CORE__extensionData)),
      x11_ui(make(w, LV2_UI__X11UI)),
      ui_class(make(w, LV2_UI__UI)) {}

World& World::get() {
  // A function-local static: made on first call, with initialisation guaranteed once even if
  // threads race.
  static World world;
  return world;
}

World::World() : world_(lilv_world_new()) {
  // Only the vocabulary bundles and the bundles we are asked about: a scan must not
  // depend on whatever else is installed.
  std::error_code ec;
  // LV2_PATH may leave out the system folders; the vocabularies are looked up there too.
  std::vector<std::string> folders = lv2_folders();
  // Appended last, so a vocabulary bundle found in an LV2_PATH folder wins over the system copy.
  folders.emplace_back("/usr/lib/lv2");
  for (const std::string_view name : lv2_vocabulary_bundles()) {
    for (const std::string& folder : folders) {
      const fs::path bundle = fs::path(folder) / name;
      // The first folder whose copy of the bundle has a manifest is used; the `break` below stops
      // the search there.
      if (!fs::is_regular_file(bundle / "manifest.ttl", ec)) continue;
      // lilv expects a bundle URI to end in "/", so one is added before the file URI is made.
      const std::string path = bundle.string() + "/";
      Node node(lilv_new_file_uri(world_, nullptr, path.c_str()));
      lilv_world_load_bundle(world_, node.get());
      break;
    }
  }
  lilv_world_load_specifications(world_);
  lilv_world_load_plugin_classes(world_);
  // Made after the bundles are loaded, so the nodes belong to a fully set-up world.
  uris_ = std::make_unique<Uris>(world_);
}

World::~World() {
  // The nodes are freed before the world that made them.
  uris_.reset();
  lilv_world_free(world_);
}

Node World::uri(std::string_view text) const {
  return make(world_, std::string(text));
}

Result<std::string> World::load_bundle(std::string_view path) {
  std::error_code ec;
  const fs::path folder(path);
  if (!fs::is_directory(folder, ec)) {
    return fail("no LV2 bundle folder at " + lossy_utf8(path));
  }
  // Canonicalising means two spellings of the same folder, such as through a symlink or "..", give
  // one URI, so `loaded_` catches the repeat.
  const fs::path canonical = fs::canonical(folder, ec);
  if (ec) return fail(Error::os(ec.value()).context("reading " + lossy_utf8(path)));
  const fs::path manifest = canonical / "manifest.ttl";
  if (!fs::is_regular_file(manifest, ec)) return fail("the bundle has no manifest.ttl");

  std::string folder_path = canonical.string();
  if (folder_path.back() != '/') folder_path += '/';
  Node bundle(lilv_new_file_uri(world_, nullptr, folder_path.c_str()));
  if (!bundle) return fail("the bundle path cannot be a URI");
  std::string bundle_uri = node_text(bundle.get());
  // A bundle already loaded answers its URI at once, without checking or loading it again.
  if (loaded_.contains(bundle_uri)) return bundle_uri;

  // lilv reads what it can of a broken manifest and says nothing we could report, so
  // the manifest is checked on its own first.
  if (auto turtle = check_turtle(manifest.string()); !turtle) {
    return fail(std::move(turtle).error().context("manifest.ttl is not valid Turtle"));
  }
  lilv_world_load_bundle(world_, bundle.get());
  // Recorded only after a successful check, so a bundle whose manifest failed can be tried again
  // once it is fixed.
  loaded_.insert(bundle_uri);
  return bundle_uri;
}

Result<void> check_turtle(const std::string& file) {
  TurtleCheck check;
  // The reader has no statement sinks: it only parses, and any error reaches `check` through the
  // sink.
  SerdReader* reader =
      serd_reader_new(SERD_TURTLE, &check, nullptr, nullptr, nullptr, nullptr, nullptr);
  serd_reader_set_error_sink(reader, on_turtle_error, &check);
  FILE* stream = std::fopen(file.c_str(), "rb");
  if (stream == nullptr) {
    serd_reader_free(reader);
    return fail(Error::last_os().context("opening " + lossy_utf8(file)));
  }
  // Relative IRIs in the file resolve against this base.
  const std::string base = "file://" + file;
  const SerdStatus status = serd_reader_read_file_handle(
      reader, stream, reinterpret_cast<const std::uint8_t*>(base.c_str()));
  std::fclose(stream);
  serd_reader_free(reader);
  // Both `SERD_SUCCESS` and `SERD_FAILURE` count as readable Turtle; any other status is an error.
  if (status == SERD_SUCCESS || status == SERD_FAILURE) return {};
  // The sink's located message is preferred; serd's generic status text is the fallback.
  if (!check.message.empty()) return fail(check.message, ErrorKind::InvalidData);
  return fail(reinterpret_cast<const char*>(serd_strerror(status)), ErrorKind::InvalidData);
}

std::vector<const LilvPlugin*> World::plugins_of(std::string_view bundle_uri) const {
  std::vector<const LilvPlugin*> found;
  const LilvPlugins* all = lilv_world_get_all_plugins(world_);
  LILV_FOREACH(plugins, it, all) {
    const LilvPlugin* plugin = lilv_plugins_get(all, it);
    // Compares the text of the two URIs, so the argument must be written exactly as `load_bundle`
    // answered it.
    if (node_text(lilv_plugin_get_bundle_uri(plugin)) == bundle_uri) found.push_back(plugin);
  }
  // Sorted by plug-in URI so every scan gives the same order, whatever order lilv holds them in.
  std::sort(found.begin(), found.end(), [](const LilvPlugin* a, const LilvPlugin* b) {
    return node_text(lilv_plugin_get_uri(a)) < node_text(lilv_plugin_get_uri(b));
  });
  return found;
}

const LilvPlugin* World::find(std::string_view bundle_uri, std::string_view uri) const {
  // Searches only the plug-ins of that bundle, so a plug-in with the same URI in another loaded
  // bundle is not returned.
  for (const LilvPlugin* plugin : plugins_of(bundle_uri)) {
    if (node_text(lilv_plugin_get_uri(plugin)) == uri) return plugin;
  }
  return nullptr;
}

std::string node_text(const LilvNode* node) {
  if (node == nullptr) return {};
  const char* text = lilv_node_as_string(node);
  return text != nullptr ? lossy_utf8(text) : std::string();
}

std::optional<std::string> file_path(const LilvNode* node) {
  if (node == nullptr || !lilv_node_is_uri(node)) return std::nullopt;
  // lilv allocates the returned path, and it is released with `lilv_free` once copied.
  char* path = lilv_file_uri_parse(lilv_node_as_uri(node), nullptr);
  if (path == nullptr) return std::nullopt;
  std::string out = path;
  lilv_free(path);
  return out;
}

}  // namespace orvane::lv2
