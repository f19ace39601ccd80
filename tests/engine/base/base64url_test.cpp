/*
 * Runs decodeBase64Url over tables of text, expected outcome and expected bytes, first under the
 * strict rules and then with one leniency switched on at a time. expectCases walks a table and
 * names the rules and the text in any failure message. Each leniency table also holds inputs that
 * only the other switches accept, so a switch that lets through too much is caught.
 */
#include "base/base64url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillon {
namespace {

using Bytes = std::vector<unsigned char>;

struct Case {
  const char* text;
  bool decodes;
  Bytes bytes;
};

void expectCases(const std::vector<Case>& cases, Base64Leniency leniency, const char* rules) {
  for (const auto& c : cases) {
    auto got = decodeBase64Url(c.text, leniency);
    // ASSERT leaves this function at the first mismatch, so later cases of that table are not
    // checked.
    ASSERT_EQ(got.has_value(), c.decodes) << rules << ": \"" << c.text << "\"";
    if (got) EXPECT_EQ(*got, c.bytes) << rules << ": \"" << c.text << "\"";
  }
}

// Five bytes are 40 bits, while seven characters carry 42. The last two bits are spare, which is
// why endings '4' (111000), '5' (111001) and '7' (111011) all decode to this sample.
const Bytes kSample{0xfb, 0xff, 0x00, 0x10, 0x7e};

TEST(Base64Url, StrictReadsOnlyUnpaddedUrlSafeText) {
  expectCases({{"", true, {}},
               {"-_8AEH4", true, kSample},
               {"-_8AEH5", true, kSample},  // unused low bits set
               {"-_8AEH7", true, kSample},
               {"AAAA", true, {0, 0, 0}},
               {"-_8AE", false, {}},     // one character over
               {"-_8AEH4=", false, {}},  // padded
               {"+/8AEH4", false, {}},   // the other alphabet
               {"-_8A EH4", false, {}},
               {"-_8A\nEH4", false, {}}},
              {}, "strict");
}

TEST(Base64Url, EachLeniencyLetsThroughOnlyItsOwnThing) {
  expectCases({{"+/8AEH4", true, kSample}, {"-/8AEH4", true, kSample}, {"-_8AEH4=", false, {}}, {"-_8AE", false, {}}},
              {.standardAlphabet = true}, "standard alphabet");
  expectCases({{"-_8AEH4=", true, kSample},
               {"-_8AEH4=garbage!", true, kSample},  // nothing after '=' is read
               {"=", true, {}},
               {"+/8AEH4", false, {}},
               {"-_8AE", false, {}},
               {"-_8AE=", false, {}}},  // what was read still may not leave one character over
              {.paddingEnds = true}, "padding ends");
  // Four characters give three bytes; a fifth adds only six bits, too few for a byte, so it is
  // dropped. A lone "A" therefore decodes to nothing.
  expectCases({{"-_8AE", true, {0xfb, 0xff, 0x00}}, {"A", true, {}}, {"+/8AEH4", false, {}}, {"-_8AEH4=", false, {}}},
              {.danglingCharacter = true}, "dangling character");
}

}  // namespace
}  // namespace quillon
