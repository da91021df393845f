// Splits one KZSC command text into words, quoted strings and parentheses.
// Used by the parser; pure functions, safe from any thread.
#ifndef KZQM_KZSC_LEXER_H
#define KZQM_KZSC_LEXER_H

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kzqm/kzsc/catalog.h"

namespace kz::kzqm::kzsc {

enum class TokenKind { Word, Quoted, Open, Close };

struct Token {
  TokenKind kind;
  std::string text;  // a word folded to upper case; a quoted string unquoted, case kept
};

struct LexResult {
  std::vector<Token> tokens;
  std::optional<Message> error;
};

LexResult lex(std::string_view text);

}  // namespace kz::kzqm::kzsc

#endif
