// The CoreFoundation values behind core_foundation.h, exported from the host process
// for the components it loads, and their C++ side (cf_values.h).

#include "platform/core_foundation.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "wire/text.h"
#include "platform/cf_values.h"

namespace {

// Ids start at 1, so the 0 that `CFGetTypeID` gives for null never matches a real type.
enum TypeId : CFTypeID {
  kStringType = 1,
  kNumberType,
  kBooleanType,
  kDataType,
  kArrayType,
  kDictionaryType,
  kUrlType,
  kErrorType,
  kDateType,
};

// The header every value starts with. Values are plain structs deriving from it, the
// base at offset 0, freed through `destroy` by their type id (no virtual table, so a
// pointer to any of them is a pointer to this header).
struct Object {
  constexpr explicit Object(CFTypeID t) : type(t) {}
  const CFTypeID type;
  // A new value starts with one reference, owned by whoever called the Create or Copy function
  // that made it.
  std::atomic<CFIndex> refs{1};
  // When set, retain, release and the retain count leave `refs` alone, so the constant true and
  // false values are never written to and never freed.
  bool immortal = false;
};

// Valid only for pointers to values made in this file, since every value type derives from
// `Object` at offset 0.
const Object* object_of(CFTypeRef cf) {
  return static_cast<const Object*>(cf);
}

// Gives null for null or for a value of another type, so each C accessor below returns its empty
// answer (0, null, false) instead of reading the wrong struct.
template <class T>
const T* as(CFTypeRef cf, CFTypeID type) {
  if (cf == nullptr || object_of(cf)->type != type) return nullptr;
  return static_cast<const T*>(object_of(cf));
}

}  // namespace

struct CFOpaqueString : Object {
  explicit CFOpaqueString(std::string t) : Object(kStringType), text(std::move(t)) {}
  std::string text;  // valid UTF-8
};

struct CFOpaqueNumber : Object {
  CFOpaqueNumber() : Object(kNumberType) {}
  // Selects which of `integer` and `real` holds the number; only that one is meaningful.
  bool is_float = false;
  // 128 bits holds both every signed 64-bit value and every unsigned 64-bit value a property list
  // can carry.
  __int128 integer = 0;
  double real = 0;
};

struct CFOpaqueBoolean : Object {
  // Immortal from construction, so these two values need no reference count and `destroy` never
  // sees them.
  constexpr explicit CFOpaqueBoolean(bool v) : Object(kBooleanType), value(v) { immortal = true; }
  const bool value;
};

struct CFOpaqueData : Object {
  CFOpaqueData() : Object(kDataType) {}
  std::vector<UInt8> bytes;
};

struct CFOpaqueArray : Object {
  CFOpaqueArray() : Object(kArrayType) {}
  CFArrayCallBacks callbacks{};
  bool has_callbacks = false;
  std::vector<const void*> values;
};

namespace {

struct KeyHash {
  // With no hash callback, keys hash by address.
  CFDictionaryHashCallBack hash = nullptr;
  std::size_t operator()(const void* key) const {
    return hash ? hash(key) : std::hash<const void*>()(key);
  }
};
struct KeyEqual {
  CFDictionaryEqualCallBack equal = nullptr;
  // Identity is checked first, so a dictionary without an equal callback compares keys by address
  // only.
  bool operator()(const void* a, const void* b) const {
    return a == b || (equal != nullptr && equal(a, b));
  }
};

}  // namespace

struct CFOpaqueDictionary : Object {
  // A negative capacity becomes a bucket hint of 0; the key callbacks' hash and equal drive
  // `index`.
  CFOpaqueDictionary(CFIndex capacity, const CFDictionaryKeyCallBacks& k,
                     const CFDictionaryValueCallBacks& v)
      : Object(kDictionaryType),
        keys(k),
        values(v),
        index(static_cast<std::size_t>(std::max<CFIndex>(capacity, 0)), KeyHash{k.hash},
              KeyEqual{k.equal}) {}
  CFDictionaryKeyCallBacks keys;
  CFDictionaryValueCallBacks values;
  // Insertion order, so writing a dictionary out is deterministic; keys are never
  // removed, so the index stays valid.
  std::vector<std::pair<const void*, const void*>> entries;
  // Maps each held key to its position in `entries`, through the same hash and equal callbacks.
  std::unordered_map<const void*, std::size_t, KeyHash, KeyEqual> index;
};

struct CFOpaqueURL : Object {
  CFOpaqueURL() : Object(kUrlType) {}
  std::string given;     // as created
  std::string absolute;  // against the working directory of the time
};

struct CFOpaqueError : Object {
  CFOpaqueError(CFIndex c, std::string d)
      : Object(kErrorType), code(c), description(std::move(d)) {}
  CFIndex code;
  std::string description;
};

struct CFOpaqueDate : Object {
  explicit CFOpaqueDate(double s) : Object(kDateType), seconds(s) {}
  double seconds;
};

namespace {

// Constant-initialised, so they are usable from any static initialiser.
constinit const CFOpaqueBoolean TRUE_VALUE(true);
constinit const CFOpaqueBoolean FALSE_VALUE(false);

// Frees a value whose last reference went away, deleting it as its concrete type. Arrays and
// dictionaries first drop the references their release callbacks stand for. Booleans fall to the
// default and are left alone.
void destroy(const Object* object) {
  switch (object->type) {
    case kStringType:
      delete static_cast<const CFOpaqueString*>(object);
      break;
    case kNumberType:
      delete static_cast<const CFOpaqueNumber*>(object);
      break;
    case kDataType:
      delete static_cast<const CFOpaqueData*>(object);
      break;
    case kArrayType: {
      auto* array = static_cast<const CFOpaqueArray*>(object);
      if (array->callbacks.release != nullptr)
        for (const void* v : array->values) array->callbacks.release(nullptr, v);
      delete array;
      break;
    }
    case kDictionaryType: {
      auto* dict = static_cast<const CFOpaqueDictionary*>(object);
      for (const auto& [k, v] : dict->entries) {
        if (dict->keys.release != nullptr) dict->keys.release(nullptr, k);
        if (dict->values.release != nullptr) dict->values.release(nullptr, v);
      }
      delete dict;
      break;
    }
    case kUrlType:
      delete static_cast<const CFOpaqueURL*>(object);
      break;
    case kErrorType:
      delete static_cast<const CFOpaqueError*>(object);
      break;
    case kDateType:
      delete static_cast<const CFOpaqueDate*>(object);
      break;
    default:
      break;
  }
}

// ---- Equality and hashing of values (dictionary keys, CFEqual-like) -------------------

bool number_equal(const CFOpaqueNumber& a, const CFOpaqueNumber& b) {
  // Two integers, or two reals, compare directly. An integer against a real is equal only when the
  // real is finite, whole and inside the 128-bit range, so 3 equals 3.0 while 3 against 3.5 or NaN
  // is false.
  if (!a.is_float && !b.is_float) return a.integer == b.integer;
  if (a.is_float && b.is_float) return a.real == b.real;
  const CFOpaqueNumber& f = a.is_float ? a : b;
  const CFOpaqueNumber& i = a.is_float ? b : a;
  // 2^127 bounds every integer we hold; a real beyond it equals none of them.
  if (!std::isfinite(f.real) || std::trunc(f.real) != f.real || std::fabs(f.real) >= 0x1p127)
    return false;
  // The cast is exact here, because the real is whole and below 2^127 in magnitude.
  return static_cast<__int128>(f.real) == i.integer;
}

// Declared first so the definition below can recurse while the default depth is given only once.
bool value_equal(CFTypeRef a, CFTypeRef b, int depth = 0);

bool value_equal(CFTypeRef a, CFTypeRef b, int depth) {
  if (a == b) return true;
  // Past `plist::kMaxDepth` the answer is false, so a container that holds itself stops recursing
  // and equals only itself, by identity.
  if (a == nullptr || b == nullptr || depth > orvane::platform::plist::kMaxDepth) return false;
  const CFTypeID type = object_of(a)->type;
  if (type != object_of(b)->type) return false;
  switch (type) {
    case kStringType:
      return static_cast<const CFOpaqueString*>(a)->text ==
             static_cast<const CFOpaqueString*>(b)->text;
    case kNumberType:
      return number_equal(*static_cast<const CFOpaqueNumber*>(a),
                          *static_cast<const CFOpaqueNumber*>(b));
    case kDataType:
      return static_cast<const CFOpaqueData*>(a)->bytes ==
             static_cast<const CFOpaqueData*>(b)->bytes;
    case kUrlType:
      // URLs compare by absolute path, so a relative "a" equals "/<working directory>/a".
      return static_cast<const CFOpaqueURL*>(a)->absolute ==
             static_cast<const CFOpaqueURL*>(b)->absolute;
    case kDateType:
      return static_cast<const CFOpaqueDate*>(a)->seconds ==
             static_cast<const CFOpaqueDate*>(b)->seconds;
    case kArrayType: {
      const auto& x = static_cast<const CFOpaqueArray*>(a)->values;
      const auto& y = static_cast<const CFOpaqueArray*>(b)->values;
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!value_equal(x[i], y[i], depth + 1)) return false;
      return true;
    }
    case kDictionaryType: {
      const auto* x = static_cast<const CFOpaqueDictionary*>(a);
      const auto* y = static_cast<const CFOpaqueDictionary*>(b);
      if (x->entries.size() != y->entries.size()) return false;
      for (const auto& [k, v] : x->entries) {
        // The lookup uses `y`'s own key callbacks, so keys match by value only when `y` was made
        // with value-comparing key callbacks.
        auto it = y->index.find(k);
        if (it == y->index.end() || !value_equal(v, y->entries[it->second].second, depth + 1))
          return false;
      }
      return true;
    }
    default:
      return false;
  }
}

// Must give equal hashes for values that `value_equal` calls equal, since dictionaries with the
// kCFType callbacks use both.
CFHashCode value_hash(CFTypeRef cf) {
  if (cf == nullptr) return 0;
  switch (object_of(cf)->type) {
    case kStringType:
      return std::hash<std::string_view>()(static_cast<const CFOpaqueString*>(cf)->text);
    case kNumberType: {
      // Equal numbers hash alike whether they are held as integers or reals.
      const auto* n = static_cast<const CFOpaqueNumber*>(cf);
      // Integers hash through a 64-bit truncation; the whole reals below hash through the same
      // path, so 3 and 3.0 land in one bucket.
      if (!n->is_float) return std::hash<std::int64_t>()(static_cast<std::int64_t>(n->integer));
      if (std::isfinite(n->real) && std::trunc(n->real) == n->real && std::fabs(n->real) < 0x1p127)
        return std::hash<std::int64_t>()(static_cast<std::int64_t>(static_cast<__int128>(n->real)));
      return std::hash<double>()(n->real);
    }
    case kDataType: {
      const auto& b = static_cast<const CFOpaqueData*>(cf)->bytes;
      return std::hash<std::string_view>()(
          std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    }
    case kUrlType:
      return std::hash<std::string>()(static_cast<const CFOpaqueURL*>(cf)->absolute);
    case kDateType:
      return std::hash<double>()(static_cast<const CFOpaqueDate*>(cf)->seconds);
    case kArrayType:
      // Containers hash by their size only, which keeps equal containers hashing alike without
      // walking their contents.
      return static_cast<const CFOpaqueArray*>(cf)->values.size();
    case kDictionaryType:
      return static_cast<const CFOpaqueDictionary*>(cf)->entries.size();
    default:
      return std::hash<CFTypeRef>()(cf);
  }
}

// The four callbacks below back the kCFType callback sets: they retain and release through
// reference counting and compare and hash by value.
const void* retain_callback(CFAllocatorRef, const void* value) {
  return CFRetain(value);
}
void release_callback(CFAllocatorRef, const void* value) {
  CFRelease(value);
}
Boolean equal_callback(const void* a, const void* b) {
  return value_equal(a, b);
}
CFHashCode hash_callback(const void* value) {
  return value_hash(value);
}

// ---- Numbers ------------------------------------------------------------------------

struct NumberKind {
  bool is_float;
  int size;  // bytes
};

// Maps a CFNumberType to whether it is a real and its width in bytes; every integer type is taken
// as signed. Any other type gives nothing, and the Create and Get functions then fail.
std::optional<NumberKind> number_kind(CFNumberType type) {
  switch (type) {
    case kCFNumberSInt8Type:
    case kCFNumberCharType:
      return NumberKind{false, 1};
    case kCFNumberSInt16Type:
    case kCFNumberShortType:
      return NumberKind{false, 2};
    case kCFNumberSInt32Type:
    case kCFNumberIntType:
      return NumberKind{false, 4};
    case kCFNumberSInt64Type:
    case kCFNumberLongType:
    case kCFNumberLongLongType:
    case kCFNumberCFIndexType:
    case kCFNumberNSIntegerType:
      return NumberKind{false, 8};
    case kCFNumberFloat32Type:
    case kCFNumberFloatType:
      return NumberKind{true, 4};
    case kCFNumberFloat64Type:
    case kCFNumberDoubleType:
    case kCFNumberCGFloatType:
      return NumberKind{true, 8};
    default:
      return std::nullopt;
  }
}

// Writes the low bits of `v` as a `T` and reports whether it fit. For example, 300 into an
// `int8_t` stores 44 (300 − 256) and returns false.
template <class T>
bool store_integer(__int128 v, void* out) {
  const bool fits = v >= std::numeric_limits<T>::min() && v <= std::numeric_limits<T>::max();
  const T stored = static_cast<T>(v);  // the low bits, as a C conversion gives
  std::memcpy(out, &stored, sizeof stored);
  return fits;
}

// Converts with clamping and reports exactness. NaN stores 0 (false). 3.5 into `int32_t` stores 3
// (false). 1e10 into `int32_t` stores the maximum (false). −2^63 into `int64_t` stores the minimum
// exactly (true).
template <class T>
bool store_real_as_integer(double v, void* out) {
  T stored = 0;
  bool exact = false;
  if (std::isnan(v)) {
    stored = 0;
  } else if (v <= static_cast<double>(std::numeric_limits<T>::min())) {
    stored = std::numeric_limits<T>::min();
    exact = v == static_cast<double>(std::numeric_limits<T>::min());
  } else if (v >= static_cast<double>(std::numeric_limits<T>::max())) {
    // The max of a 64-bit type is not a double: every real this large is out of range.
    stored = std::numeric_limits<T>::max();
    // For a 64-bit `T`, the maximum rounds to 2^63 as a double, so a `v` that reaches it is past
    // the range and never exact.
    exact = sizeof(T) < 8 && v == static_cast<double>(std::numeric_limits<T>::max());
  } else {
    stored = static_cast<T>(v);
    exact = static_cast<double>(stored) == v;
  }
  std::memcpy(out, &stored, sizeof stored);
  return exact;
}

// Returns a new value with its one reference owned by the caller, as do the makers below.
CFNumberRef make_integer(__int128 v) {
  auto* n = new CFOpaqueNumber();
  n->integer = v;
  return n;
}

CFNumberRef make_real(double v) {
  auto* n = new CFOpaqueNumber();
  n->is_float = true;
  n->real = v;
  return n;
}

CFStringRef make_string_value(std::string text) {
  return new CFOpaqueString(std::move(text));
}

CFErrorRef make_error(CFIndex code, std::string description) {
  return new CFOpaqueError(code, std::move(description));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The C functions

extern "C" {

// Allocators are ignored by every function here, so the default allocator is simply null.
const CFAllocatorRef kCFAllocatorDefault = nullptr;
const CFBooleanRef kCFBooleanTrue = &TRUE_VALUE;
const CFBooleanRef kCFBooleanFalse = &FALSE_VALUE;
// The reference-counting, value-comparing callback sets that callers pass to get CF-style
// containers; `from_plist` builds its arrays and dictionaries with them.
const CFArrayCallBacks kCFTypeArrayCallBacks = {0, retain_callback, release_callback, nullptr,
                                                equal_callback};
const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks = {
    0, retain_callback, release_callback, nullptr, equal_callback, hash_callback};
const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks = {
    0, retain_callback, release_callback, nullptr, equal_callback};

CFTypeRef CFRetain(CFTypeRef cf) {
  // Relaxed order is enough for adding a reference, because the caller already holds one, which
  // keeps the value alive.
  if (cf == nullptr || object_of(cf)->immortal) return cf;
  const_cast<Object*>(object_of(cf))->refs.fetch_add(1, std::memory_order_relaxed);
  return cf;
}

// Null and the immortal booleans are ignored. Otherwise the thread that drops the count from 1 to
// 0 frees the value.
void CFRelease(CFTypeRef cf) {
  if (cf == nullptr || object_of(cf)->immortal) return;
  // acq_rel: the thread that frees sees every write made before other threads' releases.
  if (const_cast<Object*>(object_of(cf))->refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
    destroy(object_of(cf));
}

CFIndex CFGetRetainCount(CFTypeRef cf) {
  if (cf == nullptr) return 0;
  // Immortal values report the largest count, as they are never freed.
  if (object_of(cf)->immortal) return std::numeric_limits<CFIndex>::max();
  return object_of(cf)->refs.load(std::memory_order_relaxed);
}

CFTypeID CFGetTypeID(CFTypeRef cf) {
  return cf == nullptr ? 0 : object_of(cf)->type;
}

// ---- Strings

CFTypeID CFStringGetTypeID(void) {
  return kStringType;
}

// Accepts only UTF-8 and ASCII, and gives null for any other encoding, invalid bytes, a negative
// length, or null bytes with a positive length. Zero bytes make an empty string.
CFStringRef CFStringCreateWithBytes(CFAllocatorRef, const UInt8* bytes, CFIndex numBytes,
                                    CFStringEncoding encoding, Boolean isExternalRepresentation) {
  if (numBytes < 0 || (bytes == nullptr && numBytes > 0)) return nullptr;
  std::string_view text(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(numBytes));
  if (encoding == kCFStringEncodingUTF8) {
    // Only an external representation may begin with a byte order mark, and it is dropped before
    // validation.
    if (isExternalRepresentation && text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    if (!orvane::is_valid_utf8(text)) return nullptr;
  } else if (encoding == kCFStringEncodingASCII) {
    for (const char c : text)
      if (static_cast<unsigned char>(c) >= 0x80) return nullptr;
  } else {
    return nullptr;
  }
  return make_string_value(std::string(text));
}

// Measures up to the terminating NUL and takes the bytes as not external, so a leading byte order
// mark is kept as text.
CFStringRef CFStringCreateWithCString(CFAllocatorRef alloc, const char* cStr,
                                      CFStringEncoding encoding) {
  if (cStr == nullptr) return nullptr;
  return CFStringCreateWithBytes(alloc, reinterpret_cast<const UInt8*>(cStr),
                                 static_cast<CFIndex>(std::strlen(cStr)), encoding, false);
}

Boolean CFStringGetCString(CFStringRef theString, char* buffer, CFIndex bufferSize,
                           CFStringEncoding encoding) {
  if (buffer == nullptr || bufferSize <= 0) return false;
  // The buffer is made an empty C string first, so it stays terminated whenever the call returns
  // false after this point.
  buffer[0] = '\0';
  const auto* s = as<CFOpaqueString>(theString, kStringType);
  if (s == nullptr) return false;
  if (encoding == kCFStringEncodingASCII) {
    for (const char c : s->text)
      if (static_cast<unsigned char>(c) >= 0x80) return false;
  } else if (encoding != kCFStringEncodingUTF8) {
    return false;
  }
  // The buffer needs room for the NUL as well: "abc" needs a size of at least 4. A string that
  // does not fit fails whole; it is not truncated.
  if (s->text.size() + 1 > static_cast<std::size_t>(bufferSize)) return false;
  std::memcpy(buffer, s->text.c_str(), s->text.size() + 1);
  return true;
}

// Counts UTF-16 units: one for each lead byte, and two for each 4-byte sequence. For example, "é😀"
// (2 + 4 bytes) has length 3.
CFIndex CFStringGetLength(CFStringRef theString) {
  const auto* s = as<CFOpaqueString>(theString, kStringType);
  if (s == nullptr) return 0;
  CFIndex units = 0;
  for (const char c : s->text) {
    const auto b = static_cast<unsigned char>(c);
    if ((b & 0xC0) != 0x80) units += b >= 0xF0 ? 2 : 1;  // 4-byte sequences are two units
  }
  return units;
}

CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding) {
  if (length < 0) return 0;
  // Three UTF-8 bytes per UTF-16 unit cover every character: a 4-byte character is two units, and
  // so gets 6.
  return encoding == kCFStringEncodingUTF8 ? length * 3 : length;
}

// ---- Numbers

CFTypeID CFNumberGetTypeID(void) {
  return kNumberType;
}

// Reads exactly as many bytes as the type's width from `valuePtr`; a 4-byte float is widened to a
// double without loss.
CFNumberRef CFNumberCreate(CFAllocatorRef, CFNumberType theType, const void* valuePtr) {
  const auto kind = number_kind(theType);
  if (!kind || valuePtr == nullptr) return nullptr;
  if (kind->is_float) {
    if (kind->size == 4) {
      float f;
      std::memcpy(&f, valuePtr, sizeof f);
      return make_real(f);
    }
    double d;
    std::memcpy(&d, valuePtr, sizeof d);
    return make_real(d);
  }
  switch (kind->size) {
    case 1: {
      std::int8_t v;
      std::memcpy(&v, valuePtr, sizeof v);
      return make_integer(v);
    }
    case 2: {
      std::int16_t v;
      std::memcpy(&v, valuePtr, sizeof v);
      return make_integer(v);
    }
    case 4: {
      std::int32_t v;
      std::memcpy(&v, valuePtr, sizeof v);
      return make_integer(v);
    }
    default: {
      std::int64_t v;
      std::memcpy(&v, valuePtr, sizeof v);
      return make_integer(v);
    }
  }
}

Boolean CFNumberGetValue(CFNumberRef number, CFNumberType theType, void* valuePtr) {
  const auto* n = as<CFOpaqueNumber>(number, kNumberType);
  const auto kind = number_kind(theType);
  if (n == nullptr || !kind || valuePtr == nullptr) return false;
  if (kind->is_float) {
    // An integer is converted to a double. The result counts as exact only when converting back
    // gives the same integer, so 2^53 + 1 stores 2^53 and returns false.
    const double v = n->is_float ? n->real : static_cast<double>(n->integer);
    const bool exact_source =
        n->is_float || (std::fabs(v) < 0x1p127 && static_cast<__int128>(v) == n->integer);
    if (kind->size == 8) {
      std::memcpy(valuePtr, &v, sizeof v);
      return exact_source;
    }
    const auto f = static_cast<float>(v);
    std::memcpy(valuePtr, &f, sizeof f);
    // Narrowing to float is exact only when the float converts back to the same double. 0.1 gives
    // false, while NaN stays true.
    return exact_source && (static_cast<double>(f) == v || std::isnan(v));
  }
  // Reals go into integer types through the clamping conversion; integers go into them through the
  // low-bits store.
  if (n->is_float) {
    switch (kind->size) {
      case 1:
        return store_real_as_integer<std::int8_t>(n->real, valuePtr);
      case 2:
        return store_real_as_integer<std::int16_t>(n->real, valuePtr);
      case 4:
        return store_real_as_integer<std::int32_t>(n->real, valuePtr);
      default:
        return store_real_as_integer<std::int64_t>(n->real, valuePtr);
    }
  }
  switch (kind->size) {
    case 1:
      return store_integer<std::int8_t>(n->integer, valuePtr);
    case 2:
      return store_integer<std::int16_t>(n->integer, valuePtr);
    case 4:
      return store_integer<std::int32_t>(n->integer, valuePtr);
    default:
      return store_integer<std::int64_t>(n->integer, valuePtr);
  }
}

// ---- Booleans

CFTypeID CFBooleanGetTypeID(void) {
  return kBooleanType;
}

// False for null or for anything that is not a boolean.
Boolean CFBooleanGetValue(CFBooleanRef boolean) {
  const auto* b = as<CFOpaqueBoolean>(boolean, kBooleanType);
  return b != nullptr && b->value;
}

// ---- Data

CFTypeID CFDataGetTypeID(void) {
  return kDataType;
}

CFDataRef CFDataCreate(CFAllocatorRef, const UInt8* bytes, CFIndex length) {
  if (length < 0 || (bytes == nullptr && length > 0)) return nullptr;
  auto* d = new CFOpaqueData();
  // With a zero length and null bytes, this assigns an empty range, giving empty data.
  d->bytes.assign(bytes, bytes + length);
  return d;
}

const UInt8* CFDataGetBytePtr(CFDataRef theData) {
  const auto* d = as<CFOpaqueData>(theData, kDataType);
  return d == nullptr ? nullptr : d->bytes.data();
}

CFIndex CFDataGetLength(CFDataRef theData) {
  const auto* d = as<CFOpaqueData>(theData, kDataType);
  return d == nullptr ? 0 : static_cast<CFIndex>(d->bytes.size());
}

// ---- Arrays

CFTypeID CFArrayGetTypeID(void) {
  return kArrayType;
}

CFArrayRef CFArrayCreate(CFAllocatorRef, const void** values, CFIndex numValues,
                         const CFArrayCallBacks* callBacks) {
  // Same input rules as data: a negative count, or null values with a positive count, gives null.
  if (numValues < 0 || (values == nullptr && numValues > 0)) return nullptr;
  auto* a = new CFOpaqueArray();
  if (callBacks != nullptr) a->callbacks = *callBacks;
  a->values.reserve(static_cast<std::size_t>(numValues));
  for (CFIndex i = 0; i < numValues; ++i)
    a->values.push_back(a->callbacks.retain ? a->callbacks.retain(nullptr, values[i]) : values[i]);
  return a;
}

CFIndex CFArrayGetCount(CFArrayRef theArray) {
  const auto* a = as<CFOpaqueArray>(theArray, kArrayType);
  return a == nullptr ? 0 : static_cast<CFIndex>(a->values.size());
}

const void* CFArrayGetValueAtIndex(CFArrayRef theArray, CFIndex idx) {
  const auto* a = as<CFOpaqueArray>(theArray, kArrayType);
  // Out-of-range indices and non-arrays give null, the same as a stored null would.
  if (a == nullptr || idx < 0 || static_cast<std::size_t>(idx) >= a->values.size()) return nullptr;
  return a->values[static_cast<std::size_t>(idx)];
}

// ---- Dictionaries

CFTypeID CFDictionaryGetTypeID(void) {
  return kDictionaryType;
}

CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef, CFIndex capacity,
                                                 const CFDictionaryKeyCallBacks* keyCallBacks,
                                                 const CFDictionaryValueCallBacks* valueCallBacks) {
  // Null callback sets become all-null ones, so keys compare and hash by address and nothing is
  // retained.
  const CFDictionaryKeyCallBacks keys = keyCallBacks ? *keyCallBacks : CFDictionaryKeyCallBacks{};
  const CFDictionaryValueCallBacks values =
      valueCallBacks ? *valueCallBacks : CFDictionaryValueCallBacks{};
  // The capacity is only a hint; a wild one must not reserve memory.
  return new CFOpaqueDictionary(std::min<CFIndex>(capacity, 1024), keys, values);
}

// The value is retained before the old one is released. When the new value is the one already
// stored, releasing first could free it before it is held again.
void CFDictionarySetValue(CFMutableDictionaryRef theDict, const void* key, const void* value) {
  if (theDict == nullptr || theDict->type != kDictionaryType) return;
  CFOpaqueDictionary& d = *theDict;
  const void* held = d.values.retain ? d.values.retain(nullptr, value) : value;
  auto it = d.index.find(key);
  if (it != d.index.end()) {
    auto& slot = d.entries[it->second].second;
    if (d.values.release != nullptr) d.values.release(nullptr, slot);
    slot = held;
    return;
  }
  // Only a new key is retained and stored. Setting an existing key keeps the key object already
  // held and replaces just the value.
  const void* held_key = d.keys.retain ? d.keys.retain(nullptr, key) : key;
  d.entries.emplace_back(held_key, held);
  d.index.emplace(held_key, d.entries.size() - 1);
}

// A null `value` out-pointer only tests for presence.
Boolean CFDictionaryGetValueIfPresent(CFDictionaryRef theDict, const void* key,
                                      const void** value) {
  const auto* d = as<CFOpaqueDictionary>(theDict, kDictionaryType);
  if (d == nullptr) return false;
  auto it = d->index.find(key);
  if (it == d->index.end()) return false;
  if (value != nullptr) *value = d->entries[it->second].second;
  return true;
}

// Gives null both for an absent key and for a key whose value is null; use
// `CFDictionaryGetValueIfPresent` to tell the two apart.
const void* CFDictionaryGetValue(CFDictionaryRef theDict, const void* key) {
  const void* value = nullptr;
  return CFDictionaryGetValueIfPresent(theDict, key, &value) ? value : nullptr;
}

CFIndex CFDictionaryGetCount(CFDictionaryRef theDict) {
  const auto* d = as<CFOpaqueDictionary>(theDict, kDictionaryType);
  return d == nullptr ? 0 : static_cast<CFIndex>(d->entries.size());
}

// ---- Dates

CFTypeID CFDateGetTypeID(void) {
  return kDateType;
}

// Gives 0 for null or for a value that is not a date.
CFAbsoluteTime CFDateGetAbsoluteTime(CFDateRef theDate) {
  const auto* d = as<CFOpaqueDate>(theDate, kDateType);
  return d == nullptr ? 0 : d->seconds;
}

// ---- File URLs

CFTypeID CFURLGetTypeID(void) {
  return kUrlType;
}

// The directory flag is ignored. A buffer that is null, empty, or begins with a NUL gives null.
CFURLRef CFURLCreateFromFileSystemRepresentation(CFAllocatorRef, const UInt8* buffer,
                                                 CFIndex bufLen, Boolean) {
  if (buffer == nullptr || bufLen <= 0) return nullptr;
  std::string path(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(bufLen));
  // The representation ends at a NUL, as C paths do.
  if (const auto nul = path.find('\0'); nul != std::string::npos) path.resize(nul);
  if (path.empty()) return nullptr;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  auto* url = new CFOpaqueURL();
  url->given = path;
  if (path.front() == '/') {
    url->absolute = path;
  } else {
    // The working directory is read into a buffer that doubles while `getcwd` reports ERANGE
    // (4096, 8192, …).
    std::string cwd(4096, '\0');
    while (getcwd(cwd.data(), cwd.size()) == nullptr && errno == ERANGE) cwd.resize(cwd.size() * 2);
    cwd.resize(std::strlen(cwd.c_str()));
    // An empty or root working directory avoids a doubled slash: "a" under "/" becomes "/a", and
    // under "/home" it becomes "/home/a".
    url->absolute = cwd.empty() || cwd == "/" ? "/" + path : cwd + "/" + path;
  }
  return url;
}

Boolean CFURLGetFileSystemRepresentation(CFURLRef url, Boolean resolveAgainstBase, UInt8* buffer,
                                         CFIndex maxBufLen) {
  const auto* u = as<CFOpaqueURL>(url, kUrlType);
  if (u == nullptr || buffer == nullptr || maxBufLen <= 0) return false;
  // Resolving against the base gives the absolute path; otherwise the path is returned as it was
  // given, after trimming.
  const std::string& path = resolveAgainstBase ? u->absolute : u->given;
  if (path.size() + 1 > static_cast<std::size_t>(maxBufLen)) return false;
  std::memcpy(buffer, path.c_str(), path.size() + 1);
  return true;
}

// ---- Errors

CFTypeID CFErrorGetTypeID(void) {
  return kErrorType;
}

CFIndex CFErrorGetCode(CFErrorRef err) {
  const auto* e = as<CFOpaqueError>(err, kErrorType);
  return e == nullptr ? 0 : e->code;
}

CFStringRef CFErrorCopyDescription(CFErrorRef err) {
  const auto* e = as<CFOpaqueError>(err, kErrorType);
  // The description is made valid UTF-8 first, because every string value must hold valid UTF-8.
  return e == nullptr ? nullptr : make_string_value(orvane::lossy_utf8(e->description));
}

// ---- Property lists

CFPropertyListRef CFPropertyListCreateWithData(CFAllocatorRef, CFDataRef data, CFOptionFlags,
                                               CFPropertyListFormat* format, CFErrorRef* error) {
  namespace plist = orvane::platform::plist;
  // The error is cleared up front, so on success the caller sees null rather than whatever was
  // there before.
  if (error != nullptr) *error = nullptr;
  const auto* d = as<CFOpaqueData>(data, kDataType);
  if (d == nullptr) {
    if (error != nullptr) *error = make_error(kCFPropertyListReadCorruptError, "no data");
    return nullptr;
  }
  // The parser accepts the XML and binary forms; its full error chain becomes the error's
  // description.
  auto document = plist::read(std::span<const std::uint8_t>(d->bytes));
  if (!document) {
    if (error != nullptr)
      *error = make_error(kCFPropertyListReadCorruptError, document.error().chain());
    return nullptr;
  }
  if (format != nullptr)
    *format = document->format == plist::Format::Binary ? kCFPropertyListBinaryFormat_v1_0
                                                        : kCFPropertyListXMLFormat_v1_0;
  // Ownership of the root's reference passes to the caller, as the Create name promises.
  return orvane::platform::cf::from_plist(document->root).release();
}

CFDataRef CFPropertyListCreateData(CFAllocatorRef, CFPropertyListRef propertyList,
                                   CFPropertyListFormat format, CFOptionFlags, CFErrorRef* error) {
  if (error != nullptr) *error = nullptr;
  auto fail = [&](std::string message) -> CFDataRef {
    if (error != nullptr) *error = make_error(kCFPropertyListWriteInvalidError, std::move(message));
    return nullptr;
  };
  // Only the binary form can be written; asking for any other format fails with a write error.
  if (format != kCFPropertyListBinaryFormat_v1_0)
    return fail("only the binary property list format is written");
  if (propertyList == nullptr) return fail("no property list");
  // Conversion to a tree can fail for types a property list cannot hold, non-string keys, or
  // excessive nesting; each failure is reported as the write error.
  auto tree = orvane::platform::cf::to_plist(propertyList);
  if (!tree) return fail(tree.error().chain());
  auto bytes = orvane::platform::plist::write_binary(*tree);
  if (!bytes) return fail(bytes.error().chain());
  auto* out = new CFOpaqueData();
  out->bytes = std::move(*bytes);
  return out;
}

}  // extern "C"

// ---------------------------------------------------------------------------------------
// The C++ side

namespace orvane::platform::cf {

Ref make_string(std::string_view text) {
  // Invalid UTF-8 goes through the lossy conversion, keeping every string value valid UTF-8.
  return Ref::adopt(make_string_value(is_valid_utf8(text) ? std::string(text) : lossy_utf8(text)));
}

std::optional<std::string> string_text(CFTypeRef value) {
  const auto* s = as<CFOpaqueString>(value, kStringType);
  if (s == nullptr) return std::nullopt;
  return s->text;
}

std::string error_text(CFErrorRef error) {
  const auto* e = as<CFOpaqueError>(error, kErrorType);
  return e == nullptr ? std::string() : e->description;
}

Ref from_plist(const plist::Value& value) {
  return std::visit(
      [](const auto& v) -> Ref {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) {
          // Adopting the constants without a retain is balanced, because releasing an immortal
          // value does nothing.
          return Ref::adopt(v ? kCFBooleanTrue : kCFBooleanFalse);
        } else if constexpr (std::is_same_v<T, plist::Integer>) {
          // An integer marked `unsigned_big` has its bits reread as unsigned, so values above the
          // signed 64-bit maximum keep their magnitude.
          return Ref::adopt(make_integer(
              v.unsigned_big ? static_cast<__int128>(static_cast<std::uint64_t>(v.value))
                             : static_cast<__int128>(v.value)));
        } else if constexpr (std::is_same_v<T, double>) {
          return Ref::adopt(make_real(v));
        } else if constexpr (std::is_same_v<T, std::string>) {
          return Ref::adopt(make_string_value(v));
        } else if constexpr (std::is_same_v<T, plist::Data>) {
          auto* d = new CFOpaqueData();
          d->bytes = v.bytes;
          return Ref::adopt(d);
        } else if constexpr (std::is_same_v<T, plist::Date>) {
          return Ref::adopt(new CFOpaqueDate(v.seconds));
        } else if constexpr (std::is_same_v<T, plist::Array>) {
          auto* a = new CFOpaqueArray();
          a->callbacks = kCFTypeArrayCallBacks;
          a->values.reserve(v.size());
          // Each element's single reference passes to the array, and the kCFType release callback
          // drops it in `destroy`.
          for (const plist::Value& item : v) a->values.push_back(from_plist(item).release());
          return Ref::adopt(a);
        } else {
          CFMutableDictionaryRef d = CFDictionaryCreateMutable(
              nullptr, static_cast<CFIndex>(v.size()), &kCFTypeDictionaryKeyCallBacks,
              &kCFTypeDictionaryValueCallBacks);
          for (const auto& [key, item] : v) {
            Ref k = Ref::adopt(make_string_value(key));
            Ref value = from_plist(item);
            // The dictionary retains both key and value, and the two local references release
            // theirs at the end of the loop, leaving the dictionary as the only owner.
            CFDictionarySetValue(d, k.get(), value.get());
          }
          return Ref::adopt(d);
        }
      },
      value.storage());
}

namespace {

Result<plist::Value> to_plist_at(CFTypeRef value, int depth) {
  if (value == nullptr)
    return fail("a property list cannot hold a null value", ErrorKind::InvalidInput);
  // Depth counts from 1 at the root. A container that holds itself fails here once it reaches
  // `plist::kMaxDepth`.
  if (depth > plist::kMaxDepth)
    return fail("property list nested too deeply", ErrorKind::InvalidInput);
  switch (object_of(value)->type) {
    case kStringType:
      return plist::Value(static_cast<const CFOpaqueString*>(value)->text);
    case kBooleanType:
      return plist::Value(static_cast<const CFOpaqueBoolean*>(value)->value);
    case kNumberType: {
      const auto* n = static_cast<const CFOpaqueNumber*>(value);
      if (n->is_float) return plist::Value(n->real);
      // Signed 64-bit values are tried first. Only non-negative values above that range go the
      // unsigned way, and anything beyond the unsigned 64-bit maximum (2^64 and up) or below the
      // signed minimum fails.
      if (n->integer >= std::numeric_limits<std::int64_t>::min() &&
          n->integer <= std::numeric_limits<std::int64_t>::max())
        return plist::Value(plist::Integer{static_cast<std::int64_t>(n->integer)});
      if (n->integer >= 0 && n->integer <= std::numeric_limits<std::uint64_t>::max())
        return plist::Value(plist::Integer::from_unsigned(static_cast<std::uint64_t>(n->integer)));
      return fail("a number out of the property list's range", ErrorKind::InvalidInput);
    }
    case kDataType:
      return plist::Value(plist::Data{static_cast<const CFOpaqueData*>(value)->bytes});
    case kDateType:
      return plist::Value(plist::Date{static_cast<const CFOpaqueDate*>(value)->seconds});
    case kArrayType: {
      plist::Array items;
      for (const void* item : static_cast<const CFOpaqueArray*>(value)->values)
        items.push_back(ORVANE_TRY(to_plist_at(item, depth + 1)));
      return plist::Value(std::move(items));
    }
    case kDictionaryType: {
      plist::Dictionary items;
      for (const auto& [k, item] : static_cast<const CFOpaqueDictionary*>(value)->entries) {
        const auto* key = as<CFOpaqueString>(k, kStringType);
        if (key == nullptr)
          return fail("a property list dictionary key is not a string", ErrorKind::InvalidInput);
        // Keys are taken by their text, so two distinct key objects with the same text, possible
        // with address-comparing callbacks, leave only the later entry.
        items.insert_or_assign(key->text, ORVANE_TRY(to_plist_at(item, depth + 1)));
      }
      return plist::Value(std::move(items));
    }
    default:
      return fail("a property list cannot hold this type of value", ErrorKind::InvalidInput);
  }
}

// Adds the extent of `value` to `extent`; false once it is past `limit`.
bool add_extent(CFTypeRef value, const PlistExtent& limit, PlistExtent& extent, int depth) {
  // Null values and values nested past `plist::kMaxDepth` add nothing and do not stop the count.
  if (value == nullptr || depth > plist::kMaxDepth) return true;
  ++extent.values;
  switch (object_of(value)->type) {
    case kStringType:
      extent.bytes += static_cast<const CFOpaqueString*>(value)->text.size();
      break;
    case kDataType:
      extent.bytes += static_cast<const CFOpaqueData*>(value)->bytes.size();
      break;
    case kArrayType:
      for (const void* item : static_cast<const CFOpaqueArray*>(value)->values) {
        if (!add_extent(item, limit, extent, depth + 1)) return false;
      }
      break;
    case kDictionaryType:
      for (const auto& [key, item] : static_cast<const CFOpaqueDictionary*>(value)->entries) {
        if (!add_extent(key, limit, extent, depth + 1) ||
            !add_extent(item, limit, extent, depth + 1)) {
          return false;
        }
      }
      break;
    default:
      break;
  }
  // Checked after each value, so a parent stops as soon as a child goes past a limit. With a value
  // limit of 10, an array of a million copies of one string stops after its tenth item.
  return extent.values <= limit.values && extent.bytes <= limit.bytes;
}

}  // namespace

Result<plist::Value> to_plist(CFTypeRef value) {
  return to_plist_at(value, 1);
}

// The boolean result is ignored. Callers compare the returned counts with `limit` themselves, and
// a tree past either limit comes back with that count past it.
PlistExtent plist_extent(CFTypeRef value, const PlistExtent& limit) {
  PlistExtent extent;
  (void)add_extent(value, limit, extent, 1);
  return extent;
}

}  // namespace orvane::platform::cf
