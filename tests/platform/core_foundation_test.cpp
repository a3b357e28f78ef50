#include "platform/core_foundation.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/cf_values.h"

namespace orvane::platform::cf {
namespace {

// Returns an adopted new UTF-8 string; the Ref holds nullptr when the text is not valid UTF-8.
Ref text(const char* s) {
  return Ref::adopt(CFStringCreateWithCString(nullptr, s, kCFStringEncodingUTF8));
}

TEST(CoreFoundation, StringsHoldUtf8AndCountUtf16Units) {
  // a, e acute (2 bytes), euro (3 bytes), G clef (4 bytes: two UTF-16 units)
  const char* sample = "a\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E";
  Ref s = text(sample);
  ASSERT_TRUE(s);
  EXPECT_EQ(CFGetTypeID(s.get()), CFStringGetTypeID());
  // The count is one unit each for a, e acute and euro, and two for the G clef: 1 + 1 + 1 + 2 = 5,
  // against 10 bytes of UTF-8.
  EXPECT_EQ(CFStringGetLength(s.as<CFStringRef>()), 5);

  const std::size_t size = std::strlen(sample);
  // exact has room for the bytes plus the terminating NUL. short_by_one lacks only the NUL, and
  // that alone must make the copy fail.
  std::vector<char> exact(size + 1), short_by_one(size);
  EXPECT_TRUE(CFStringGetCString(s.as<CFStringRef>(), exact.data(),
                                 static_cast<CFIndex>(exact.size()), kCFStringEncodingUTF8));
  EXPECT_STREQ(exact.data(), sample);
  EXPECT_FALSE(CFStringGetCString(s.as<CFStringRef>(), short_by_one.data(),
                                  static_cast<CFIndex>(short_by_one.size()),
                                  kCFStringEncodingUTF8));
  // The sample holds non-ASCII characters, so a copy as ASCII is refused.
  EXPECT_FALSE(CFStringGetCString(s.as<CFStringRef>(), exact.data(),
                                  static_cast<CFIndex>(exact.size()), kCFStringEncodingASCII));
  // The size bound must cover at least the real UTF-8 byte count, which is 10 here.
  EXPECT_GE(CFStringGetMaximumSizeForEncoding(CFStringGetLength(s.as<CFStringRef>()),
                                              kCFStringEncodingUTF8),
            static_cast<CFIndex>(size));

  // Bytes: not NUL-terminated, a byte-order mark dropped only from an external form,
  // invalid UTF-8 refused.
  const UInt8 with_bom[] = {0xEF, 0xBB, 0xBF, 'h', 'i', '!'};
  // With the external-representation flag, the first five bytes (the mark plus "hi") yield just
  // "hi".
  Ref external =
      Ref::adopt(CFStringCreateWithBytes(nullptr, with_bom, 5, kCFStringEncodingUTF8, true));
  EXPECT_EQ(string_text(external.get()), "hi");
  // Without the flag, all six bytes are kept, the mark included.
  Ref internal =
      Ref::adopt(CFStringCreateWithBytes(nullptr, with_bom, 6, kCFStringEncodingUTF8, false));
  EXPECT_EQ(string_text(internal.get()), "\xEF\xBB\xBFhi!");
  // A lead byte with no continuation byte after it is refused.
  const UInt8 invalid[] = {'a', 0xC3};
  EXPECT_EQ(CFStringCreateWithBytes(nullptr, invalid, 2, kCFStringEncodingUTF8, false), nullptr);
  EXPECT_EQ(CFStringCreateWithCString(nullptr, "\xFF", kCFStringEncodingUTF8), nullptr);
  // Unlike CFStringCreateWithCString, make_string does not fail on the invalid byte; it puts a
  // replacement sequence in its place.
  EXPECT_EQ(string_text(make_string("bad \xFF").get()), "bad \xEF\xBF\xBD");
}

TEST(CoreFoundation, NumbersConvertAndReportLoss) {
  const SInt32 i32 = -7;
  // 0x1'0000'0005 is 4294967301, and its low 32 bits are 5, which the narrowing case expects.
  const SInt64 big = 0x1'0000'0005;
  const Float64 half = 2.5, whole = 3.0, huge = 1e30;
  const Float32 f32 = 0.1f;
  const struct {
    const char* name;
    CFNumberType from;
    const void* value;
    CFNumberType to;
    double expected;
    // exact is what CFNumberGetValue returns: false when the value had to change to fit the target
    // type.
    bool exact;
  } cases[] = {
      {"SInt32 as SInt64", kCFNumberSInt32Type, &i32, kCFNumberSInt64Type, -7, true},
      {"SInt64 as SInt32 keeps the low bits", kCFNumberSInt64Type, &big, kCFNumberSInt32Type, 5,
       false},
      {"SInt64 as Float64", kCFNumberSInt64Type, &big, kCFNumberFloat64Type, 4294967301.0, true},
      {"fraction as SInt64", kCFNumberFloat64Type, &half, kCFNumberSInt64Type, 2, false},
      {"whole real as SInt32", kCFNumberFloat64Type, &whole, kCFNumberSInt32Type, 3, true},
      {"huge real as SInt64 saturates", kCFNumberFloat64Type, &huge, kCFNumberSInt64Type,
       9223372036854775807.0, false},
      {"Float32 as Float64", kCFNumberFloat32Type, &f32, kCFNumberFloat64Type, double{0.1f}, true},
      {"Float64 as Float32", kCFNumberFloat64Type, &half, kCFNumberFloat32Type, 2.5, true},
  };
  // Each result is widened to double before comparing. The saturated case expects the largest
  // SInt64, 9223372036854775807.
  for (const auto& c : cases) {
    Ref n = Ref::adopt(CFNumberCreate(nullptr, c.from, c.value));
    ASSERT_TRUE(n) << c.name;
    EXPECT_EQ(CFGetTypeID(n.get()), CFNumberGetTypeID());
    double got = 0;
    bool exact = false;
    switch (c.to) {
      case kCFNumberSInt32Type: {
        SInt32 v = 0;
        exact = CFNumberGetValue(n.as<CFNumberRef>(), c.to, &v);
        got = v;
        break;
      }
      case kCFNumberSInt64Type: {
        SInt64 v = 0;
        exact = CFNumberGetValue(n.as<CFNumberRef>(), c.to, &v);
        got = static_cast<double>(v);
        break;
      }
      case kCFNumberFloat32Type: {
        Float32 v = 0;
        exact = CFNumberGetValue(n.as<CFNumberRef>(), c.to, &v);
        got = v;
        break;
      }
      default: {
        Float64 v = 0;
        exact = CFNumberGetValue(n.as<CFNumberRef>(), c.to, &v);
        got = v;
      }
    }
    EXPECT_EQ(got, c.expected) << c.name;
    EXPECT_EQ(exact, c.exact) << c.name;
  }
  // 99 is not a number type, so creation fails.
  EXPECT_EQ(CFNumberCreate(nullptr, 99, &i32), nullptr);
}

TEST(CoreFoundation, ContainersRetainWhatTheyHoldAndReleaseItWithThemselves) {
  Ref a = text("a");
  Ref b = text("b");
  {
    const void* values[] = {a.get(), b.get(), a.get()};
    Ref array = Ref::adopt(CFArrayCreate(nullptr, values, 3, &kCFTypeArrayCallBacks));
    // The count is a's own reference plus the two array slots that hold it: 3.
    EXPECT_EQ(CFGetRetainCount(a.get()), 3);
    EXPECT_EQ(CFArrayGetCount(array.as<CFArrayRef>()), 3);
    EXPECT_EQ(CFArrayGetValueAtIndex(array.as<CFArrayRef>(), 1), b.get());
    // An index past the end gives nullptr rather than failing.
    EXPECT_EQ(CFArrayGetValueAtIndex(array.as<CFArrayRef>(), 3), nullptr);

    Ref dict = Ref::adopt(CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                    &kCFTypeDictionaryValueCallBacks));
    auto* d = const_cast<CFMutableDictionaryRef>(dict.as<CFDictionaryRef>());
    CFDictionarySetValue(d, a.get(), array.get());
    // The count is the array's own reference plus the dictionary's.
    EXPECT_EQ(CFGetRetainCount(array.get()), 2);
    // A second key equal by content replaces the value and releases the old one.
    Ref a_again = text("a");
    CFDictionarySetValue(d, a_again.get(), b.get());
    // Replacing the value released the dictionary's retain, leaving only the array's own
    // reference.
    EXPECT_EQ(CFGetRetainCount(array.get()), 1);
    EXPECT_EQ(CFDictionaryGetCount(dict.as<CFDictionaryRef>()), 1);
    EXPECT_EQ(CFDictionaryGetValue(dict.as<CFDictionaryRef>(), a_again.get()), b.get());
    const void* found = nullptr;
    EXPECT_FALSE(
        CFDictionaryGetValueIfPresent(dict.as<CFDictionaryRef>(), text("z").get(), &found));
    EXPECT_TRUE(CFDictionaryGetValueIfPresent(dict.as<CFDictionaryRef>(), a.get(), &found));
    EXPECT_EQ(found, b.get());
    // Numbers as keys compare by value, integers and reals alike.
    const SInt32 one = 1;
    const Float64 one_real = 1.0;
    Ref n1 = Ref::adopt(CFNumberCreate(nullptr, kCFNumberSInt32Type, &one));
    Ref n2 = Ref::adopt(CFNumberCreate(nullptr, kCFNumberFloat64Type, &one_real));
    CFDictionarySetValue(d, n1.get(), kCFBooleanTrue);
    // The key was set with an SInt32 1 and is found with a Float64 1.0.
    EXPECT_EQ(CFDictionaryGetValue(dict.as<CFDictionaryRef>(), n2.get()), kCFBooleanTrue);
  }
  // Leaving the block freed the array and the dictionary, and with them every retain they held on
  // a and b.
  EXPECT_EQ(CFGetRetainCount(a.get()), 1);
  EXPECT_EQ(CFGetRetainCount(b.get()), 1);

  // Without callbacks, values are plain pointers and keys compare by address.
  int x = 0, y = 0;
  // Null callbacks mean no retains and pointer equality. &y was never used as a key, so its lookup
  // finds nothing.
  Ref raw = Ref::adopt(CFDictionaryCreateMutable(nullptr, 0, nullptr, nullptr));
  auto* r = const_cast<CFMutableDictionaryRef>(raw.as<CFDictionaryRef>());
  CFDictionarySetValue(r, &x, &y);
  EXPECT_EQ(CFDictionaryGetValue(raw.as<CFDictionaryRef>(), &x), &y);
  EXPECT_EQ(CFDictionaryGetValue(raw.as<CFDictionaryRef>(), &y), nullptr);
}

TEST(CoreFoundation, BooleansDataAndUrls) {
  EXPECT_TRUE(CFBooleanGetValue(kCFBooleanTrue));
  EXPECT_FALSE(CFBooleanGetValue(kCFBooleanFalse));
  CFRelease(CFRetain(kCFBooleanTrue));  // the constants outlive any release
  EXPECT_EQ(CFGetTypeID(kCFBooleanFalse), CFBooleanGetTypeID());

  const UInt8 bytes[] = {0, 1, 2, 255};
  Ref data = Ref::adopt(CFDataCreate(nullptr, bytes, 4));
  EXPECT_EQ(CFDataGetLength(data.as<CFDataRef>()), 4);
  EXPECT_EQ(std::memcmp(CFDataGetBytePtr(data.as<CFDataRef>()), bytes, 4), 0);

  const struct {
    const char* given;
    bool relative;
    const char* as_given;
  } cases[] = {
      {"/Library/Audio/Plug-Ins/Components/Gain.component/", false,
       "/Library/Audio/Plug-Ins/Components/Gain.component"},
      {"Gain.component", true, "Gain.component"},
  };
  // When an absolute form is asked for, relative paths are resolved against this working
  // directory.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  for (const auto& c : cases) {
    Ref url = Ref::adopt(
        CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8*>(c.given),
                                                static_cast<CFIndex>(std::strlen(c.given)), true));
    ASSERT_TRUE(url) << c.given;
    EXPECT_EQ(CFGetTypeID(url.get()), CFURLGetTypeID());
    UInt8 out[4096];
    ASSERT_TRUE(CFURLGetFileSystemRepresentation(url.as<CFURLRef>(), false, out, sizeof out));
    // The trailing slash of the directory path is not kept in the path read back.
    EXPECT_STREQ(reinterpret_cast<char*>(out), c.as_given);
    ASSERT_TRUE(CFURLGetFileSystemRepresentation(url.as<CFURLRef>(), true, out, sizeof out));
    const std::string absolute = c.relative ? std::string(cwd) + "/" + c.as_given : c.as_given;
    EXPECT_EQ(reinterpret_cast<char*>(out), absolute);
    // Four bytes cannot hold either absolute path, so the copy reports failure.
    EXPECT_FALSE(CFURLGetFileSystemRepresentation(url.as<CFURLRef>(), true, out, 4));
  }
}

TEST(CoreFoundation, ReferenceCountsAreSafeAcrossThreads) {
  Ref s = text("shared");
  std::vector<std::thread> threads;
  // Four threads each make 100000 retain-release pairs on one string. A lost update would leave
  // the final count away from 1.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 100000; ++i) CFRelease(CFRetain(s.get()));
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(CFGetRetainCount(s.get()), 1);
}

// XML holding every value type is parsed, then written as binary and read back. The two trees must
// compare equal through to_plist.
TEST(CoreFoundationPropertyList, ReadsXmlIntoValuesAndWritesBinaryThatReadsBackEqual) {
  const std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
  <key>name</key><string>Gain &amp; Drive</string>
  <key>version</key><integer>-3</integer>
  <key>mix</key><real>0.25</real>
  <key>on</key><true/>
  <key>blob</key><data>AAEC</data>
  <key>when</key><date>2001-01-02T00:00:00Z</date>
  <key>list</key><array><integer>1</integer><string>two</string></array>
</dict></plist>)";
  Ref data = Ref::adopt(CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(xml.data()),
                                     static_cast<CFIndex>(xml.size())));
  CFPropertyListFormat format = 0;
  CFErrorRef error = nullptr;
  Ref list = Ref::adopt(CFPropertyListCreateWithData(nullptr, data.as<CFDataRef>(),
                                                     kCFPropertyListImmutable, &format, &error));
  ASSERT_TRUE(list);
  EXPECT_EQ(error, nullptr);
  EXPECT_EQ(format, kCFPropertyListXMLFormat_v1_0);
  ASSERT_EQ(CFGetTypeID(list.get()), CFDictionaryGetTypeID());
  auto dict = list.as<CFDictionaryRef>();
  // The entity &amp; is decoded to a plain ampersand.
  EXPECT_EQ(string_text(CFDictionaryGetValue(dict, text("name").get())), "Gain & Drive");
  SInt64 version = 0;
  EXPECT_TRUE(
      CFNumberGetValue(static_cast<CFNumberRef>(CFDictionaryGetValue(dict, text("version").get())),
                       kCFNumberSInt64Type, &version));
  EXPECT_EQ(version, -3);
  EXPECT_EQ(CFDictionaryGetValue(dict, text("on").get()), kCFBooleanTrue);
  auto when = static_cast<CFDateRef>(CFDictionaryGetValue(dict, text("when").get()));
  ASSERT_EQ(CFGetTypeID(when), CFDateGetTypeID());
  // Dates are seconds from the CoreFoundation reference date; this one is a day later, so 86400
  // seconds.
  EXPECT_EQ(CFDateGetAbsoluteTime(when), 86400.0);
  auto items = static_cast<CFArrayRef>(CFDictionaryGetValue(dict, text("list").get()));
  ASSERT_EQ(CFGetTypeID(items), CFArrayGetTypeID());
  EXPECT_EQ(string_text(CFArrayGetValueAtIndex(items, 1)), "two");

  Ref binary = Ref::adopt(
      CFPropertyListCreateData(nullptr, list.get(), kCFPropertyListBinaryFormat_v1_0, 0, &error));
  ASSERT_TRUE(binary);
  const std::string head(reinterpret_cast<const char*>(CFDataGetBytePtr(binary.as<CFDataRef>())),
                         8);
  // A binary property list begins with the eight bytes "bplist00".
  EXPECT_EQ(head, "bplist00");
  Ref back = Ref::adopt(
      CFPropertyListCreateWithData(nullptr, binary.as<CFDataRef>(), 0, &format, nullptr));
  EXPECT_EQ(format, kCFPropertyListBinaryFormat_v1_0);
  auto a = to_plist(list.get());
  auto b = to_plist(back.get());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
}

TEST(CoreFoundationPropertyList, FailuresGiveAnErrorWithADescription) {
  // Parses bytes that must fail, checks that the code is the corrupt-data error, and returns the
  // error's description, or an empty string if there is none.
  auto read_error = [](std::string_view bytes) {
    Ref data = Ref::adopt(CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(bytes.data()),
                                       static_cast<CFIndex>(bytes.size())));
    CFErrorRef error = nullptr;
    EXPECT_EQ(CFPropertyListCreateWithData(nullptr, data.as<CFDataRef>(), 0, nullptr, &error),
              nullptr);
    // Adopting the error makes sure it is released when the lambda returns.
    Ref owned = Ref::adopt(error);
    EXPECT_EQ(CFErrorGetCode(error), kCFPropertyListReadCorruptError);
    Ref description = Ref::adopt(CFErrorCopyDescription(error));
    return string_text(description.get()).value_or("");
  };
  EXPECT_NE(read_error("<plist><dict><key>a</key></dict></plist>").find("has no value"),
            std::string::npos);
  // Non-XML text is reported with its line number, and empty input has its own message.
  EXPECT_NE(read_error("not a plist").find("line 1"), std::string::npos);
  EXPECT_NE(read_error("").find("empty"), std::string::npos);

  // Writes a list that must fail and returns the error's text.
  auto write_error = [](CFTypeRef list, CFPropertyListFormat format) {
    CFErrorRef error = nullptr;
    EXPECT_EQ(CFPropertyListCreateData(nullptr, list, format, 0, &error), nullptr);
    Ref owned = Ref::adopt(error);
    return error_text(error);
  };
  Ref dict = Ref::adopt(CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                  &kCFTypeDictionaryValueCallBacks));
  auto* d = const_cast<CFMutableDictionaryRef>(dict.as<CFDictionaryRef>());
  // Writing the XML format is refused, even for an empty dictionary, with a message that mentions
  // binary.
  EXPECT_NE(write_error(dict.get(), kCFPropertyListXMLFormat_v1_0).find("binary"),
            std::string::npos);
  const SInt32 one = 1;
  Ref number_key = Ref::adopt(CFNumberCreate(nullptr, kCFNumberSInt32Type, &one));
  CFDictionarySetValue(d, number_key.get(), kCFBooleanTrue);
  // Binary output needs string keys, so a number key is refused.
  EXPECT_NE(write_error(dict.get(), kCFPropertyListBinaryFormat_v1_0).find("key is not a string"),
            std::string::npos);

  // A dictionary that holds itself ends in an error, not endless recursion.
  Ref loop = Ref::adopt(CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                  &kCFTypeDictionaryValueCallBacks));
  auto* l = const_cast<CFMutableDictionaryRef>(loop.as<CFDictionaryRef>());
  CFDictionarySetValue(l, text("self").get(), loop.get());
  EXPECT_NE(write_error(loop.get(), kCFPropertyListBinaryFormat_v1_0).find("too deeply"),
            std::string::npos);
  // Break the cycle so the test does not leak it.
  CFDictionarySetValue(l, text("self").get(), kCFBooleanFalse);
}

TEST(CoreFoundationComponent, ASharedObjectUsesTheHostsExportedFunctions) {
  const std::string path = std::string(ORVANE_TEST_PLUGIN_DIR) + "/cf/cf_probe.so";
  // The probe reaches CoreFoundation through names this process exports; if any of them cannot be
  // resolved, the load fails and dlerror says why.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  auto run = reinterpret_cast<int (*)()>(dlsym(library, "cf_probe_run"));
  auto copy_name = reinterpret_cast<CFStringRef (*)()>(dlsym(library, "cf_probe_copy_name"));
  ASSERT_NE(run, nullptr);
  ASSERT_NE(copy_name, nullptr);
  // Any result other than 0 is the number of the probe's first failing step.
  EXPECT_EQ(run(), 0);
  Ref name = Ref::adopt(copy_name());
  EXPECT_EQ(string_text(name.get()), "Probe: Gain \xE2\x82\xAC");
  // copy_name returns an owned string and adopt adds no retain, so the count is exactly 1.
  EXPECT_EQ(CFGetRetainCount(name.get()), 1);
  dlclose(library);
}

}  // namespace
}  // namespace orvane::platform::cf
