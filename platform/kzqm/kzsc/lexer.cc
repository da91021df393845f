#include "kzqm/kzsc/lexer.h"

#include "kzadmin.h"

namespace kz::kzqm::kzsc {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Control characters would end up in stored descriptions and in response
// lines, where they break line-oriented parsing; refuse them anywhere.
bool is_control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

LexResult lex(std::string_view text) {
  LexResult r;
  // Blanks after the text are the request's padding, not part of the command.
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  if (text.size() > KZADMIN_MAX_COMMAND_LENGTH) {
    r.error = msg_too_long(text.size());
    return r;
  }
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (is_control(static_cast<unsigned char>(c))) {
      r.error = msg_bad_char(static_cast<unsigned char>(c));
      return r;
    }
    if (is_blank(c)) {
      ++i;
    } else if (c == '(') {
      r.tokens.push_back({TokenKind::Open, "("});
      ++i;
    } else if (c == ')') {
      r.tokens.push_back({TokenKind::Close, ")"});
      ++i;
    } else if (c == '\'') {
      std::string value;
      size_t j = i + 1;
      bool closed = false;
      while (j < text.size()) {
        char q = text[j];
        // Inside quotes even a tab is refused: the text ends up in display lines.
        if (q == '\t' || is_control(static_cast<unsigned char>(q))) {
          r.error = msg_bad_char(static_cast<unsigned char>(q));
          return r;
        }
        if (q == '\'') {
          if (j + 1 < text.size() && text[j + 1] == '\'') {
            value += '\'';
            j += 2;
            continue;
          }
          closed = true;
          ++j;
          break;
        }
        value += q;
        ++j;
      }
      if (!closed) {
        r.error = msg_quote_open(text.substr(i));
        return r;
      }
      r.tokens.push_back({TokenKind::Quoted, std::move(value)});
      i = j;
    } else {
      std::string value;
      while (i < text.size()) {
        char w = text[i];
        if (is_blank(w) || w == '(' || w == ')' || w == '\'') break;
        if (is_control(static_cast<unsigned char>(w))) {
          r.error = msg_bad_char(static_cast<unsigned char>(w));
          return r;
        }
        value += upper(w);
        ++i;
      }
      r.tokens.push_back({TokenKind::Word, std::move(value)});
    }
  }
  return r;
}

}  // namespace kz::kzqm::kzsc
