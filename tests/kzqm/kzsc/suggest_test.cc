#include "kzqm/kzsc/suggest.h"

#include <gtest/gtest.h>

#include "kzqm/kzsc/parser.h"

namespace kz::kzqm::kzsc {
namespace {

// DLETEE takes two swaps to become DELETE, LE to EL and then TE to ET, hence 2.
TEST(Suggest, CountsSwapsAsOneEdit) {
  struct Case {
    const char* what;
    const char* a;
    const char* b;
    size_t distance;
  } cases[] = {
      {"same", "DISPLAY", "DISPLAY", 0},
      {"swapped neighbours", "DISPALY", "DISPLAY", 1},
      {"one left out", "DISPLY", "DISPLAY", 1},
      {"one too many", "DISPLAYY", "DISPLAY", 1},
      {"one replaced", "DEFINA", "DEFINE", 1},
      {"two edits", "DLETEE", "DELETE", 2},
      {"empty against a word", "", "PING", 4},
      {"nothing alike", "FROB", "PING", 4},
  };
  for (const Case& c : cases) EXPECT_EQ(edit_distance(c.a, c.b), c.distance) << c.what;
}

// Two edits are accepted for DEFNIEE (swap NI, drop an E) but not for PNGG (add I, drop a G), so
// the shorter word is allowed fewer.
TEST(Suggest, NamesTheCommandOnlyWhenOneIsClose) {
  // The table keeps only the pointer from c_str, so this string must outlive it.
  const std::string garbage(5000, 'X');
  struct Case {
    const char* what;
    const char* word;
    const char* suggestion;  // nullptr: none
  } cases[] = {
      {"swapped letters", "DISPALY", "DISPLAY"},
      {"two slips in a long word", "DEFNIEE", "DEFINE"},
      {"a short form mistyped names the full command", "DISS", "DISPLAY"},
      {"a short form reversed is two edits", "LED", nullptr},
      {"a word between two commands", "DEX", nullptr},     // DEF and DEL: one edit each
      {"one letter off a short word", "PIGN", "PING"},
      {"too far for a short word", "PNGG", nullptr},
      {"nothing close", "FOO", nullptr},
      {"nothing close, longer", "FROBNICATE", nullptr},
      {"a long word of garbage", garbage.c_str(), nullptr},
  };
  for (const Case& c : cases) {
    auto got = suggest_verb(c.word);
    if (c.suggestion) {
      ASSERT_TRUE(got) << c.what;
      EXPECT_EQ(*got, c.suggestion) << c.what;
    } else {
      EXPECT_FALSE(got) << c.what << ": " << got.value_or("");
    }
  }
}

}  // namespace
}  // namespace kz::kzqm::kzsc
