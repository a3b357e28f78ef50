/* CoreFoundation values for Audio Unit components on Linux.
 *
 * Names, value strings, class names, bundle locations and unit states cross the
 * component boundary as these reference-counted values. A component compiles against
 * this header alone (C or C++) and leaves the functions undefined: the process that
 * loads it (the plug-in host, a test program) exports them, and the dynamic loader
 * binds them when the component is opened.
 *
 * Ownership: a function whose name holds "Create" or "Copy" returns a value the caller
 * owns (+1) and releases with CFRelease; a "Get" function returns a value the caller
 * does not own. Containers made with the kCFType callbacks retain what they hold.
 * Reference counts are atomic: values may be retained and released on any thread; a
 * value itself is not changed after creation, except a mutable dictionary, which one
 * thread at a time may change. The allocator argument is always NULL
 * (kCFAllocatorDefault). Strings hold UTF-8 text.
 */
#ifndef ORVANE_PLATFORM_CORE_FOUNDATION_H
#define ORVANE_PLATFORM_CORE_FOUNDATION_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef unsigned char Boolean;
typedef uint8_t UInt8;
typedef uint32_t UInt32;
typedef int32_t SInt32;
typedef int64_t SInt64;
typedef float Float32;
typedef double Float64;

typedef long CFIndex;
typedef unsigned long CFTypeID;
typedef unsigned long CFHashCode;
typedef unsigned long CFOptionFlags;

typedef const void* CFTypeRef;
typedef CFTypeRef CFPropertyListRef;
typedef const struct CFOpaqueAllocator* CFAllocatorRef;
typedef const struct CFOpaqueString* CFStringRef;
typedef const struct CFOpaqueNumber* CFNumberRef;
typedef const struct CFOpaqueBoolean* CFBooleanRef;
typedef const struct CFOpaqueData* CFDataRef;
typedef const struct CFOpaqueArray* CFArrayRef;
typedef const struct CFOpaqueDictionary* CFDictionaryRef;
typedef struct CFOpaqueDictionary* CFMutableDictionaryRef;
typedef const struct CFOpaqueURL* CFURLRef;
typedef const struct CFOpaqueDate* CFDateRef;
typedef struct CFOpaqueError* CFErrorRef;

/* Always NULL: the one allocator. */
extern const CFAllocatorRef kCFAllocatorDefault;

/* ---- Every value ------------------------------------------------------------------ */

/* Adds a reference and returns `cf`; NULL gives NULL. */
CFTypeRef CFRetain(CFTypeRef cf);
/* Drops a reference; the last one frees the value. NULL is ignored. */
void CFRelease(CFTypeRef cf);
/* The current reference count (for tests and diagnostics). */
CFIndex CFGetRetainCount(CFTypeRef cf);
/* The type of a value: compare with the CF<Type>GetTypeID results. */
CFTypeID CFGetTypeID(CFTypeRef cf);

/* ---- Strings ---------------------------------------------------------------------- */

typedef UInt32 CFStringEncoding;
enum {
  kCFStringEncodingASCII = 0x0600,
  kCFStringEncodingUTF8 = 0x08000100,
};

CFTypeID CFStringGetTypeID(void);
/* A string from NUL-terminated text; NULL when the text is not valid in `encoding`
 * (UTF-8 or ASCII). */
CFStringRef CFStringCreateWithCString(CFAllocatorRef alloc, const char* cStr,
                                      CFStringEncoding encoding);
/* A string from `numBytes` bytes (UTF-8 or ASCII); a leading byte-order mark is
 * skipped when `isExternalRepresentation`. NULL when the bytes are not valid. */
CFStringRef CFStringCreateWithBytes(CFAllocatorRef alloc, const UInt8* bytes, CFIndex numBytes,
                                    CFStringEncoding encoding, Boolean isExternalRepresentation);
/* Copies the text and a terminating NUL into `buffer`; false (and an empty buffer
 * when it has room) when it does not fit or cannot be given in `encoding`. */
Boolean CFStringGetCString(CFStringRef theString, char* buffer, CFIndex bufferSize,
                           CFStringEncoding encoding);
/* The length in UTF-16 code units, as the published interface counts. */
CFIndex CFStringGetLength(CFStringRef theString);
/* The most bytes `length` UTF-16 code units take in `encoding`, without the NUL. */
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding);

/* ---- Numbers ---------------------------------------------------------------------- */

typedef CFIndex CFNumberType;
enum {
  kCFNumberSInt8Type = 1,
  kCFNumberSInt16Type = 2,
  kCFNumberSInt32Type = 3,
  kCFNumberSInt64Type = 4,
  kCFNumberFloat32Type = 5,
  kCFNumberFloat64Type = 6,
  kCFNumberCharType = 7,
  kCFNumberShortType = 8,
  kCFNumberIntType = 9,
  kCFNumberLongType = 10,
  kCFNumberLongLongType = 11,
  kCFNumberFloatType = 12,
  kCFNumberDoubleType = 13,
  kCFNumberCFIndexType = 14,
  kCFNumberNSIntegerType = 15,
  kCFNumberCGFloatType = 16,
};

CFTypeID CFNumberGetTypeID(void);
/* A number from the value of `theType` at `valuePtr`; NULL for an unknown type. */
CFNumberRef CFNumberCreate(CFAllocatorRef allocator, CFNumberType theType, const void* valuePtr);
/* Stores the number converted to `theType` at `valuePtr`; false when the conversion
 * loses anything (fraction, range), the closest value being stored all the same. */
Boolean CFNumberGetValue(CFNumberRef number, CFNumberType theType, void* valuePtr);

/* ---- Booleans --------------------------------------------------------------------- */

extern const CFBooleanRef kCFBooleanTrue;
extern const CFBooleanRef kCFBooleanFalse;
CFTypeID CFBooleanGetTypeID(void);
Boolean CFBooleanGetValue(CFBooleanRef boolean);

/* ---- Data ------------------------------------------------------------------------- */

CFTypeID CFDataGetTypeID(void);
/* A copy of `length` bytes. */
CFDataRef CFDataCreate(CFAllocatorRef allocator, const UInt8* bytes, CFIndex length);
const UInt8* CFDataGetBytePtr(CFDataRef theData);
CFIndex CFDataGetLength(CFDataRef theData);

/* ---- Arrays ----------------------------------------------------------------------- */

typedef const void* (*CFArrayRetainCallBack)(CFAllocatorRef allocator, const void* value);
typedef void (*CFArrayReleaseCallBack)(CFAllocatorRef allocator, const void* value);
typedef CFStringRef (*CFArrayCopyDescriptionCallBack)(const void* value);
typedef Boolean (*CFArrayEqualCallBack)(const void* value1, const void* value2);
typedef struct {
  CFIndex version;
  CFArrayRetainCallBack retain;
  CFArrayReleaseCallBack release;
  CFArrayCopyDescriptionCallBack copyDescription;
  CFArrayEqualCallBack equal;
} CFArrayCallBacks;

/* Retains and releases values that are CoreFoundation values. */
extern const CFArrayCallBacks kCFTypeArrayCallBacks;

CFTypeID CFArrayGetTypeID(void);
/* An immutable array of `numValues` values; NULL callbacks hold plain pointers. */
CFArrayRef CFArrayCreate(CFAllocatorRef allocator, const void** values, CFIndex numValues,
                         const CFArrayCallBacks* callBacks);
CFIndex CFArrayGetCount(CFArrayRef theArray);
/* The value at `idx`; NULL when `idx` is out of range. */
const void* CFArrayGetValueAtIndex(CFArrayRef theArray, CFIndex idx);

/* ---- Dictionaries ----------------------------------------------------------------- */

typedef const void* (*CFDictionaryRetainCallBack)(CFAllocatorRef allocator, const void* value);
typedef void (*CFDictionaryReleaseCallBack)(CFAllocatorRef allocator, const void* value);
typedef CFStringRef (*CFDictionaryCopyDescriptionCallBack)(const void* value);
typedef Boolean (*CFDictionaryEqualCallBack)(const void* value1, const void* value2);
typedef CFHashCode (*CFDictionaryHashCallBack)(const void* value);
typedef struct {
  CFIndex version;
  CFDictionaryRetainCallBack retain;
  CFDictionaryReleaseCallBack release;
  CFDictionaryCopyDescriptionCallBack copyDescription;
  CFDictionaryEqualCallBack equal;
  CFDictionaryHashCallBack hash;
} CFDictionaryKeyCallBacks;
typedef struct {
  CFIndex version;
  CFDictionaryRetainCallBack retain;
  CFDictionaryReleaseCallBack release;
  CFDictionaryCopyDescriptionCallBack copyDescription;
  CFDictionaryEqualCallBack equal;
} CFDictionaryValueCallBacks;

/* Keys compare by content (strings by text, numbers by value, ...) and are retained;
 * values are retained. */
extern const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks;
extern const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks;

CFTypeID CFDictionaryGetTypeID(void);
/* An empty dictionary; `capacity` is a hint. NULL callbacks hold plain pointers
 * compared by address. */
CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef allocator, CFIndex capacity,
                                                 const CFDictionaryKeyCallBacks* keyCallBacks,
                                                 const CFDictionaryValueCallBacks* valueCallBacks);
/* Adds `key` or replaces its value. */
void CFDictionarySetValue(CFMutableDictionaryRef theDict, const void* key, const void* value);
/* The value of `key`, or NULL. */
const void* CFDictionaryGetValue(CFDictionaryRef theDict, const void* key);
/* True and the value in `*value` (when `value` is not NULL) when `key` is present. */
Boolean CFDictionaryGetValueIfPresent(CFDictionaryRef theDict, const void* key, const void** value);
CFIndex CFDictionaryGetCount(CFDictionaryRef theDict);

/* ---- Dates (read from property lists) -------------------------------------------- */

/* Seconds since 2001-01-01 00:00:00 UTC. */
typedef double CFAbsoluteTime;
CFTypeID CFDateGetTypeID(void);
CFAbsoluteTime CFDateGetAbsoluteTime(CFDateRef theDate);

/* ---- File URLs -------------------------------------------------------------------- */

CFTypeID CFURLGetTypeID(void);
/* A file URL for the path in the first `bufLen` bytes of `buffer`; a relative path is
 * taken against the current directory. */
CFURLRef CFURLCreateFromFileSystemRepresentation(CFAllocatorRef allocator, const UInt8* buffer,
                                                 CFIndex bufLen, Boolean isDirectory);
/* The path, NUL-terminated; false when it does not fit. With `resolveAgainstBase`
 * the path is absolute, otherwise as it was given. */
Boolean CFURLGetFileSystemRepresentation(CFURLRef url, Boolean resolveAgainstBase, UInt8* buffer,
                                         CFIndex maxBufLen);

/* ---- Errors ----------------------------------------------------------------------- */

enum {
  kCFPropertyListReadCorruptError = 3840,
  kCFPropertyListWriteInvalidError = 3852,
};

CFTypeID CFErrorGetTypeID(void);
CFIndex CFErrorGetCode(CFErrorRef err);
/* What went wrong, as text (+1). */
CFStringRef CFErrorCopyDescription(CFErrorRef err);

/* ---- Property lists --------------------------------------------------------------- */

typedef CFIndex CFPropertyListFormat;
enum {
  kCFPropertyListOpenStepFormat = 1,
  kCFPropertyListXMLFormat_v1_0 = 100,
  kCFPropertyListBinaryFormat_v1_0 = 200,
};
enum {
  kCFPropertyListImmutable = 0,
  kCFPropertyListMutableContainers = 1,
  kCFPropertyListMutableContainersAndLeaves = 2,
};

/* Reads a property list in the XML or binary form into values (+1): dictionaries
 * (mutable), arrays, strings, numbers, booleans, data and dates. On failure NULL, and an error (+1)
 * in `*error` when `error` is not NULL.
 * `*format` (when not NULL) receives the form read. */
CFPropertyListRef CFPropertyListCreateWithData(CFAllocatorRef allocator, CFDataRef data,
                                               CFOptionFlags options, CFPropertyListFormat* format,
                                               CFErrorRef* error);
/* Writes a property list (dictionaries with string keys, arrays, strings, numbers,
 * booleans, data, dates) in the binary form, version 1.0 (+1). Other formats and values fail:
 * NULL, and an error (+1) in `*error` when `error` is not NULL. */
CFDataRef CFPropertyListCreateData(CFAllocatorRef allocator, CFPropertyListRef propertyList,
                                   CFPropertyListFormat format, CFOptionFlags options,
                                   CFErrorRef* error);

#ifdef __cplusplus
}
#endif

#endif /* ORVANE_PLATFORM_CORE_FOUNDATION_H */
