#pragma once
// The test Audio Units installed as component bundles in a temporary home folder, the
// way a user installs components: <home>/Library/Audio/Plug-Ins/Components. While the
// fixture lives, HOME names that folder (helpers started meanwhile inherit it) and the
// component registry of this process has read it.

#include <cstdint>
#include <string>
#include <vector>

namespace orvane::test {

/// One entry of a bundle's `AudioComponents` list. Codes are written as text unless
/// `numeric_codes`; empty texts and a zero version are left out of the entry.
struct AuEntry {
  std::string type;
  std::string subtype;
  std::string manufacturer;
  std::string name;
  std::int64_t version = 0;
  std::string factory;     // `factoryFunction`
  std::int64_t flags = 0;  // `componentFlags`, left out when 0
  bool numeric_codes = false;
};

class AuComponents {
 public:
  /// Makes the home folder and installs the four test units, one bundle each:
  /// TestEffect, TestInstrument, TestAsync (Info.plist in the binary form) and
  /// TestFailing (see tests/plugins/au/test_units.h for their codes).
  AuComponents();
  /// Gives HOME back, removes the folder and reads the registry again.
  ~AuComponents();
  AuComponents(const AuComponents&) = delete;
  AuComponents& operator=(const AuComponents&) = delete;

  [[nodiscard]] const std::string& home() const { return home_; }
  /// <home>/Library/Audio/Plug-Ins/Components.
  [[nodiscard]] const std::string& folder() const { return folder_; }
  /// "HOME=<home>", for the environment of a helper process.
  [[nodiscard]] std::string home_variable() const { return "HOME=" + home_; }

  /// Adds `<name>.component` (or `name` as given when it has another extension) to the
  /// components folder, with the test units as its executable unless
  /// `with_executable` is false. Returns the bundle's path. Call `rescan` afterwards.
  std::string add_bundle(const std::string& name, const std::vector<AuEntry>& entries,
                         bool binary = false, bool with_executable = true);
  /// Writes `text` as the Info.plist of a new bundle, as it stands.
  std::string add_bundle_with_plist(const std::string& name, const std::string& text);
  /// Makes the registry read the components folders again.
  void rescan();

  /// The built test units' executable.
  [[nodiscard]] static std::string executable();

 private:
  std::string home_;
  std::string folder_;
  std::string previous_home_;
  bool had_home_ = false;
};

}  // namespace orvane::test
