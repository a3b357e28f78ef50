/*
 * Turns the text of a VST3 moduleinfo.json into the list of audio-module classes it describes.
 * clean_module_info first strips block and line comments and any comma that closes a list, and
 * copies quoted strings as they are. read_module_info then parses the cleaned text into a Value
 * tree with read_value and finishes the reader. Lookups go through Value::member and string_or,
 * which turn a missing or non-string member into a fallback, so only the class id is checked
 * strictly. The module's own vendor and version stand in for any class that lacks them.
 */
#include "formats/vst3/moduleinfo.h"

#include <optional>
#include <utility>

#include "formats/vst3/util.h"
#include "wire/json_reader.h"
#include "wire/text.h"

namespace orvane::vst3 {
namespace {

// A parsed JSON value, just enough to look things up by key. Nesting depth is
// bounded by the reader.
struct Value {
  // Null until read_value sets it from the reader's peek; member and as_string test it before
  // touching any other field.
  json::Token kind = json::Token::Null;
  std::string string;
  // For an object, elements[i] is the value of keys[i], so read_value grows both vectors together;
  // an array leaves keys empty.
  std::vector<Value> elements;    // of an array, or the values of an object's members
  std::vector<std::string> keys;  // of an object's members, in order

  // The member `key` of an object; with duplicate keys the last one counts.
  [[nodiscard]] const Value* member(std::string_view key) const {
    if (kind != json::Token::Object) return nullptr;
    // Walks backwards, so the first match found is the last duplicate: {"a":1,"a":2} gives the 2.
    for (std::size_t i = keys.size(); i-- > 0;) {
      if (keys[i] == key) return &elements[i];
    }
    return nullptr;
  }
  [[nodiscard]] const std::string* as_string() const {
    return kind == json::Token::String ? &string : nullptr;
  }
};

Result<Value> read_value(json::Reader& in) {
  Value value;
  // The peeked token picks the branch, and each branch consumes exactly one value, so the reader
  // stays in step for the caller's next element or key.
  value.kind = ORVANE_TRY(in.peek());
  switch (value.kind) {
    case json::Token::Null:
      ORVANE_TRY_VOID(in.null("null"));
      break;
    // Booleans and numbers are consumed but not kept: kind alone records what they were, and no
    // lookup reads their value.
    case json::Token::Bool:
      (void)ORVANE_TRY(in.boolean());
      break;
    case json::Token::Number:
      (void)ORVANE_TRY(in.f64());
      break;
    case json::Token::String:
      value.string = ORVANE_TRY(in.string());
      break;
    case json::Token::Array:
      // next_element reports whether another element follows, and the loop ends at the closing
      // bracket.
      ORVANE_TRY_VOID(in.begin_array("an array"));
      while (ORVANE_TRY(in.next_element())) value.elements.push_back(ORVANE_TRY(read_value(in)));
      break;
    case json::Token::Object:
      ORVANE_TRY_VOID(in.begin_object("an object"));
      while (true) {
        // An empty optional marks the end of the object; the key is copied into keys before its
        // value is read.
        const std::optional<std::string_view> key = ORVANE_TRY(in.next_key());
        if (!key) break;
        value.keys.emplace_back(*key);
        value.elements.push_back(ORVANE_TRY(read_value(in)));
      }
      break;
  }
  return value;
}

// A missing member and a member that is not a string both give the fallback, so {"Name": 5} yields
// the same result as no Name at all.
std::string string_or(const Value* value, std::string_view fallback) {
  const std::string* text = value != nullptr ? value->as_string() : nullptr;
  return text != nullptr ? *text : std::string(fallback);
}

// Accepts either one string split at each '|' or an array whose string elements are taken as they
// are; any other kind yields no entries.
std::vector<std::string> sub_categories_of(const Value* value) {
  std::vector<std::string> out;
  if (value == nullptr) return out;
  if (const std::string* text = value->as_string()) {
    std::size_t start = 0;
    while (true) {
      // "Fx|Delay" gives "Fx" and "Delay"; pieces are kept even when empty, so "" gives one empty
      // entry and "Fx|" ends with an empty one.
      const std::size_t bar = text->find('|', start);
      out.push_back(
          text->substr(start, bar == std::string::npos ? std::string::npos : bar - start));
      if (bar == std::string::npos) break;
      start = bar + 1;
    }
  } else if (value->kind == json::Token::Array) {  // an object's values never count
    for (const Value& element : value->elements) {
      if (const std::string* text = element.as_string()) out.push_back(*text);
    }
  }
  return out;
}

}  // namespace

std::string clean_module_info(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const std::size_t n = text.size();
  std::size_t i = 0;
  // Every delimiter is ASCII and never a byte of a longer UTF-8 sequence, so walking
  // bytes treats each character as a whole.
  while (i < n) {
    const char c = text[i];
    // Inside a string nothing is removed: commas and slashes are copied, and the inner loop ends
    // just after the closing quote.
    if (c == '"') {
      out += c;
      ++i;
      while (i < n) {
        const char s = text[i];
        // A backslash and the byte after it are copied together, so an escaped quote does not end
        // the string; at the very end only the backslash is copied and i passes n, which still
        // ends both loops.
        if (s == '\\') {
          out += text.substr(i, std::min<std::size_t>(2, n - i));
          i += 2;
          continue;
        }
        out += s;
        ++i;
        if (s == '"') break;
      }
    } else if (c == ',') {
      // Only white space is looked past: in [1, 2 ,] the last comma is dropped because ']'
      // follows, but a comment between a comma and the bracket keeps that comma.
      std::size_t k = i + 1;
      while (std::size_t w = white_space_at(text, k)) k += w;
      if (k < n && (text[k] == '}' || text[k] == ']')) {
        ++i;
      } else {
        out += c;
        ++i;
      }
    } else if (c == '/' && i + 1 < n && text[i + 1] == '*') {
      // An unclosed block comment swallows the rest of the text.
      const std::size_t close = text.find("*/", i + 2);
      i = close == std::string_view::npos ? n : close + 2;
    } else if (c == '/' && i + 1 < n && text[i + 1] == '/') {
      const std::size_t line_feed = text.find('\n', i + 2);
      // The line feed itself is kept for the next pass; without one the rest of the text is
      // dropped.
      i = line_feed == std::string_view::npos ? n : line_feed;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

Result<std::vector<ModuleClass>> read_module_info(std::string_view text) {
  const std::string cleaned = clean_module_info(text);
  json::Reader in(cleaned);
  // Either the root value or the finish can fail, and both return the reader's message.
  const Value root = ORVANE_TRY(read_value(in));
  ORVANE_TRY_VOID(in.finish());

  // A missing Factory Info or Vendor leaves the module vendor empty; it is only ever used as the
  // fallback for classes.
  const Value* factory_info = root.member("Factory Info");
  const std::string module_vendor =
      string_or(factory_info != nullptr ? factory_info->member("Vendor") : nullptr, "");
  const std::string module_version = string_or(root.member("Version"), "");
  const Value* classes = root.member("Classes");
  // A Classes member of any other kind counts as missing, while an empty array passes and yields
  // an empty list.
  if (classes == nullptr || classes->kind != json::Token::Array) {
    return fail("moduleinfo.json has no classes");
  }
  std::vector<ModuleClass> out;
  for (const Value& entry : classes->elements) {
    const std::string* category =
        entry.member("Category") ? entry.member("Category")->as_string() : nullptr;
    // Classes whose Category is missing, not a string or some other category are skipped without
    // error.
    if (category == nullptr || *category != "Audio Module Class") continue;
    ModuleClass cls;
    cls.sub_categories = sub_categories_of(entry.member("Sub Categories"));
    cls.cid = string_or(entry.member("CID"), "");
    // A CID that hex_to_cid cannot read fails the whole list, not just this class; cls.cid keeps
    // the text as written.
    if (!hex_to_cid(cls.cid))
      return fail("bad class id " + quoted(cls.cid) + " in moduleinfo.json");
    cls.name = string_or(entry.member("Name"), "");
    // A class's own Vendor and Version win; without them the module-level values read above are
    // used.
    cls.vendor = string_or(entry.member("Vendor"), module_vendor);
    cls.version = string_or(entry.member("Version"), module_version);
    out.push_back(std::move(cls));
  }
  return out;
}

}  // namespace orvane::vst3
