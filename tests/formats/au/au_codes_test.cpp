// Component codes: the id text of a unit and its reading, the codes a property list
// spells, and how a registry entry is described.

#include <gtest/gtest.h>

#include "formats/au/codes.h"

namespace orvane::au {
namespace {

constexpr ComponentCode kDelay{fourcc("aufx"), fourcc("dely"), fourcc("Abcd")};

// Each code is written as its four characters when they are printable, and otherwise as 0x plus
// eight lowercase hex digits; quotes, backslashes and trailing spaces stay as characters, and
// parse_id must read each text back to the same code.
TEST(AuCodes, IdTextsAndTheirReading) {
  struct Case {
    ComponentCode code;
    const char* text;
  };
  for (const Case& c : {
           Case{kDelay, "aufx dely Abcd"},
           Case{{fourcc("aufx"), 1, fourcc("Abcd")}, "aufx 0x00000001 Abcd"},
           Case{{fourcc("aufx"), fourcc("ab  "), fourcc("Abcd")}, "aufx ab   Abcd"},
           Case{{0xFFFFFFFF, 0x7F000000, fourcc("a\"\\ ")}, "0xffffffff 0x7f000000 a\"\\ "},
       }) {
    EXPECT_EQ(id_text(c.code), c.text);
    EXPECT_EQ(parse_id(c.text), c.code) << c.text;
  }
  // The all-hex spelling is accepted even for codes that have a character form.
  EXPECT_EQ(parse_id("0x61756678 0x64656c79 0x41626364"), kDelay);
  // The rejected inputs are: a trailing space, a missing separator, a double space, four fields,
  // two fields, a control byte, an upper-case 0X, and the empty text.
  for (const char* bad :
       {"aufx dely Abcd ", "aufxdely Abcd", "aufx  dely Abcd", "aufx dely Abcd Abcd", "aufx dely",
        "auf\x01 dely Abcd", "0X61756678 dely Abcd", ""}) {
    EXPECT_EQ(parse_id(bad), std::nullopt) << bad;
  }
}

// parse_fourcc reads a number only when 0x, eight hex digits and then a space or the end follow;
// otherwise it takes four printable characters, and fewer than four, or a non-printable one, gives
// nothing.
TEST(AuCodes, OneCodeFromTheStartOfAText) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> code;
    const char* rest;
  };
  for (const Case& c : {
           Case{"0x0000002A rest", 0x2A, " rest"},
           Case{"0x+000002A", 0x2A, ""},                    // as an unsigned parse reads it
           Case{"0x0000002Ax", fourcc("0x00"), "00002Ax"},  // no space after: characters
           Case{"0x2A", fourcc("0x2A"), ""},
           Case{"abc", std::nullopt, ""},
           Case{"ab\x7F"
                "d",
                std::nullopt, ""},
       }) {
    const auto read = parse_fourcc(c.text);
    ASSERT_EQ(read.has_value(), c.code.has_value()) << c.text;
    if (read) {
      EXPECT_EQ(read->code, *c.code) << c.text;
      EXPECT_EQ(read->rest, c.rest) << c.text;
    }
  }
}

// A "vendor: name" text is split at its first colon and trimmed; with no colon, or an empty
// vendor, the manufacturer code becomes the vendor, with trailing spaces dropped, or in hex when
// it is not printable.
TEST(AuCodes, NamesSplitIntoVendorAndProduct) {
  struct Case {
    const char* full_name;
    std::uint32_t manufacturer;
    const char* vendor;
    const char* name;
  };
  for (const Case& c : {
           Case{"Acme: Delay ", fourcc("Zzzz"), "Acme", "Delay"},
           Case{"Delay", fourcc("Acme"), "Acme", "Delay"},
           Case{": Delay", fourcc("Acme"), "Acme", "Delay"},
           Case{"  : Delay: Long", fourcc("Ac  "), "Ac", "Delay: Long"},
           Case{"Delay", 0x41, "0x00000041", "Delay"},
       }) {
    const SplitName split = split_name(c.full_name, c.manufacturer);
    EXPECT_EQ(split.vendor, c.vendor) << c.full_name;
    EXPECT_EQ(split.name, c.name) << c.full_name;
  }
}

TEST(AuCodes, DescribingARegisteredUnit) {
  Bundles bundles;
  bundles.add_code(kDelay, "/b/Declared.component");
  bundles.add_code(kDelay, "/b/Second.component");  // the first bundle keeps the code
  bundles.add_name(
      "/c/\xC3\x89"
      "cho Plus.component");
  bundles.add_name(
      "/d/\xC3\xA9"
      "CHO plus.component");

  // The version word reads as dotted numbers: 0x00010203 gives 1.2.3 here, and 0x00020000 gives
  // 2.0.0 below.
  const auto delay = describe_code(kDelay, "Abcd: Delay", 0x00010203, bundles);
  ASSERT_TRUE(delay);
  // The path comes from the code registry, and the name and vendor come from splitting "Abcd:
  // Delay".
  EXPECT_EQ(delay->plugin, (PluginRef{Format::AudioUnit, "/b/Declared.component", "aufx dely Abcd",
                                      "Delay", "Abcd", false}));
  EXPECT_EQ(delay->version, "1.2.3");
  EXPECT_EQ(delay->category, "Fx");
  EXPECT_FALSE(delay->instrument);
  EXPECT_FALSE(delay->midi_input);

  // Found by its name, lower-cased beyond ASCII; the first bundle of that stem wins.
  const ComponentCode synth{fourcc("aumu"), fourcc("echo"), fourcc("Abcd")};
  // No bundle has this code, so the bundle is found by its file stem matched against the unit's
  // name without regard to case, including É against é; /c/ was added first and wins.
  const auto echo = describe_code(synth,
                                  "Abcd: \xC3\xA9"
                                  "cho PLUS",
                                  0x00020000, bundles);
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->plugin.path,
            "/c/\xC3\x89"
            "cho Plus.component");
  EXPECT_EQ(echo->version, "2.0.0");
  EXPECT_EQ(echo->category, "Instrument");
  EXPECT_TRUE(echo->instrument);
  EXPECT_TRUE(echo->midi_input);

  // Without a name the subtype's text stands in; no bundle gives the empty path.
  const ComponentCode music{fourcc("aumf"), fourcc("arpg"), fourcc("Abcd")};
  const auto arp = describe_code(music, std::nullopt, 0, bundles);
  ASSERT_TRUE(arp);
  EXPECT_EQ(arp->plugin.name, "arpg");
  EXPECT_EQ(arp->plugin.vendor, "Abcd");
  EXPECT_EQ(arp->plugin.path, "");
  EXPECT_EQ(arp->category, "Fx|Music Effect");
  EXPECT_FALSE(arp->instrument);
  EXPECT_TRUE(arp->midi_input);

  // An aumi unit takes MIDI, and an auou unit is not described at all.
  const auto midi = describe_code({fourcc("aumi"), 1, 2}, "x", 0, bundles);
  ASSERT_TRUE(midi);
  EXPECT_EQ(midi->category, "MIDI Effect");
  EXPECT_TRUE(midi->midi_input);
  EXPECT_EQ(describe_code({fourcc("auou"), 1, 2}, "x", 0, bundles), std::nullopt);
}

}  // namespace
}  // namespace orvane::au
