#include "kzqm/kzsc/suggest.h"

#include <algorithm>
#include <vector>

namespace kz::kzqm::kzsc {

size_t edit_distance(std::string_view a, std::string_view b) {
  // Optimal string alignment: a swapped pair, the commonest typing slip, is one edit.
  const size_t n = a.size(), m = b.size();
  std::vector<std::vector<size_t>> d(n + 1, std::vector<size_t>(m + 1));
  for (size_t i = 0; i <= n; ++i) d[i][0] = i;
  for (size_t j = 0; j <= m; ++j) d[0][j] = j;
  for (size_t i = 1; i <= n; ++i) {
    for (size_t j = 1; j <= m; ++j) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[n][m];
}

std::optional<std::string> closest(std::string_view word, std::span<const KnownWord> known) {
  // Beyond 2 edits, or 1 in a short word, most of the word is changed: a
  // guess there would more often mislead than help.
  const size_t limit = word.size() <= 4 ? 1 : 2;
  // A word whose length differs by more than the limit cannot be close;
  // skipping it first keeps a long word of garbage cheap.
  size_t best = limit + 1;
  std::optional<std::string> pick;
  bool tie = false;
  for (const KnownWord& k : known) {
    const std::string_view w = k.word;
    if (word.size() > w.size() + limit || w.size() > word.size() + limit) continue;
    const size_t dist = edit_distance(word, w);
    if (dist < best) {
      best = dist;
      pick = k.suggest;
      tie = false;
    } else if (dist == best && pick && *pick != k.suggest) {
      tie = true;
    }
  }
  if (tie) return std::nullopt;
  return pick;
}

}  // namespace kz::kzqm::kzsc
