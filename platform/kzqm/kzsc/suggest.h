// "Did you mean": the known word closest to one that was not understood,
// when exactly one is close enough to be what was meant.
// Used by the parser for unknown command words; pure functions, any thread.
#ifndef KZQM_KZSC_SUGGEST_H
#define KZQM_KZSC_SUGGEST_H

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kz::kzqm::kzsc {

// Edits (insert, delete, replace, swap of two neighbours) that turn a into b.
size_t edit_distance(std::string_view a, std::string_view b);

// A known word and the word to suggest for it (a short form suggests its full name).
struct KnownWord {
  const char* word;
  const char* suggest;
};

// The suggestion for word: the closest known word within 1 edit for words of
// up to 4 characters, 2 for longer ones. Nothing when none is that close, or
// when two words that suggest different things are equally close.
std::optional<std::string> closest(std::string_view word, std::span<const KnownWord> known);

}  // namespace kz::kzqm::kzsc

#endif
