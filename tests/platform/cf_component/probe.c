/* Uses the CoreFoundation values as a component would, through the host's exports. */
#include <string.h>

#include "platform/core_foundation.h"

/* Default visibility keeps these functions findable by dlsym even when the object is built with
   hidden symbols. */
#define EXPORT __attribute__((visibility("default")))

/* Returns a new UTF-8 string that the caller must release. */
static CFStringRef text(const char* s) {
  return CFStringCreateWithCString(kCFAllocatorDefault, s, kCFStringEncodingUTF8);
}

/* A string the caller owns. */
EXPORT CFStringRef cf_probe_copy_name(void) {
  return text("Probe: Gain \xE2\x82\xAC");
}

/* Builds a state dictionary, writes it as a binary property list, reads it back and
 * checks it; 0 on success, otherwise the number of the failing step. */
EXPORT int cf_probe_run(void) {
  /* Each check runs only if every earlier one passed, so failed holds the first failing step.
     Objects are released after all the steps, whatever the result. */
  int failed = 0;
  CFStringRef key = text("version");
  SInt32 version = 42;
  CFNumberRef number = CFNumberCreate(NULL, kCFNumberSInt32Type, &version);
  const UInt8 blob[3] = {1, 2, 3};
  CFDataRef data = CFDataCreate(NULL, blob, 3);
  /* The array holds the key string and the number, so the round trip must keep a nested array of
     two values of different types. */
  const void* items[2] = {key, number};
  CFArrayRef array = CFArrayCreate(NULL, items, 2, &kCFTypeArrayCallBacks);
  CFStringRef array_key = text("items");
  CFStringRef data_key = text("data");
  CFStringRef flag_key = text("flag");
  /* The dictionary retains keys and values through its callbacks, so each object made here still
     needs its own release at the end. */
  CFMutableDictionaryRef state = CFDictionaryCreateMutable(NULL, 0, &kCFTypeDictionaryKeyCallBacks,
                                                           &kCFTypeDictionaryValueCallBacks);
  CFDictionarySetValue(state, key, number);
  CFDictionarySetValue(state, array_key, array);
  CFDictionarySetValue(state, data_key, data);
  CFDictionarySetValue(state, flag_key, kCFBooleanTrue);

  CFErrorRef error = NULL;
  CFDataRef bytes =
      CFPropertyListCreateData(NULL, state, kCFPropertyListBinaryFormat_v1_0, 0, &error);
  CFPropertyListFormat format = 0;
  /* Parsing happens only when writing produced bytes; otherwise back stays NULL and step 1 reports
     the failure. */
  CFPropertyListRef back =
      bytes ? CFPropertyListCreateWithData(NULL, bytes, kCFPropertyListImmutable, &format, &error)
            : NULL;

  /* A key made anew finds the value: keys compare by content. */
  CFStringRef lookup =
      CFStringCreateWithBytes(NULL, (const UInt8*)"version", 7, kCFStringEncodingUTF8, 0);
  const void* found = NULL;
  SInt64 read_version = 0;
  if (!bytes || error)
    failed = 1;
  else if (!back || CFGetTypeID(back) != CFDictionaryGetTypeID())
    failed = 2;
  else if (format != kCFPropertyListBinaryFormat_v1_0)
    failed = 3;
  else if (CFDictionaryGetCount((CFDictionaryRef)back) != 4)
    failed = 4;
  else if (!CFDictionaryGetValueIfPresent((CFDictionaryRef)back, lookup, &found) ||
           CFGetTypeID(found) != CFNumberGetTypeID() ||
           !CFNumberGetValue((CFNumberRef)found, kCFNumberSInt64Type, &read_version) ||
           read_version != 42)
    failed = 5;
  else {
    CFArrayRef items_back = (CFArrayRef)CFDictionaryGetValue((CFDictionaryRef)back, array_key);
    CFDataRef data_back = (CFDataRef)CFDictionaryGetValue((CFDictionaryRef)back, data_key);
    /* Sixteen bytes hold "version" and its terminating NUL; a failed copy shows as step 6. */
    char buffer[16];
    if (!items_back || CFArrayGetCount(items_back) != 2 ||
        !CFStringGetCString((CFStringRef)CFArrayGetValueAtIndex(items_back, 0), buffer,
                            sizeof buffer, kCFStringEncodingUTF8) ||
        strcmp(buffer, "version") != 0 || CFStringGetLength(key) != 7)
      failed = 6;
    else if (!data_back || CFDataGetLength(data_back) != 3 ||
             memcmp(CFDataGetBytePtr(data_back), blob, 3) != 0)
      failed = 7;
    else if (!CFBooleanGetValue(
                 (CFBooleanRef)CFDictionaryGetValue((CFDictionaryRef)back, flag_key)) ||
             CFGetTypeID(kCFBooleanFalse) != CFBooleanGetTypeID())
      failed = 8;
  }

  /* The URL is made with the directory flag set and read back into a 64-byte buffer. The path must
     come back unchanged for step 9 to pass. */
  const char* path = "/tmp/Probe.component";
  CFURLRef url =
      CFURLCreateFromFileSystemRepresentation(NULL, (const UInt8*)path, (CFIndex)strlen(path), 1);
  UInt8 path_back[64];
  if (!failed && (!url || CFGetTypeID(url) != CFURLGetTypeID() ||
                  !CFURLGetFileSystemRepresentation(url, 1, path_back, sizeof path_back) ||
                  strcmp((const char*)path_back, path) != 0))
    failed = 9;
  /* CFRetain must return the same pointer. When this step passes, the CFRelease below balances
     that extra retain, so the later release of number drops the creator's reference. */
  if (!failed && (CFRetain(number) != number || CFGetTypeID(array) != CFArrayGetTypeID() ||
                  CFGetTypeID(data) != CFDataGetTypeID()))
    failed = 10;
  else if (!failed)
    CFRelease(number);

  /* Releases everything created in this function. back, bytes and error are checked first because
     each of them may be NULL. */
  CFRelease(url);
  CFRelease(lookup);
  if (back) CFRelease(back);
  if (bytes) CFRelease(bytes);
  if (error) CFRelease(error);
  CFRelease(state);
  CFRelease(flag_key);
  CFRelease(data_key);
  CFRelease(array_key);
  CFRelease(array);
  CFRelease(data);
  CFRelease(number);
  CFRelease(key);
  return failed;
}
