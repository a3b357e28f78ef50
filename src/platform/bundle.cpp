#include "platform/bundle.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string_view>

#include "lib/text.h"

namespace orvane::platform {
namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::string> read_text_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string text = std::move(bytes).str();
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::optional<std::string> bundle_executable_name(const std::string& bundle) {
  const auto plist = read_text_file(bundle + "/Contents/Info.plist");
  if (!plist) return std::nullopt;
  const std::size_t key = plist->find("<key>CFBundleExecutable</key>");
  if (key == std::string::npos) return std::nullopt;
  const std::string_view rest = std::string_view(*plist).substr(key);
  const std::size_t open = rest.find("<string>");
  if (open == std::string_view::npos) return std::nullopt;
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
  replace_all(value, "&amp;", "&");
  replace_all(value, "&lt;", "<");
  replace_all(value, "&gt;", ">");
  return value;
}

}  // namespace orvane::platform
