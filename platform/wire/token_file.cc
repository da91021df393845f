#include "wire/token_file.h"

namespace kz::wire {

namespace {

std::string_view without_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

Status refuse(const std::string& why) { return Status::failed(KZRC_NOT_AUTHORIZED, why); }

}  // namespace

std::string_view token_line(std::string_view text) {
  return without_cr(text.substr(0, text.find('\n')));
}

Status parse_token_file(std::string_view text, std::string& token, std::string& user) {
  token.clear();
  user.clear();
  const std::string_view first = token_line(text);
  if (first.empty() || first.size() > kMaxTokenLength)
    return refuse("must hold 1 to " + std::to_string(kMaxTokenLength) + " bytes on its first line");
  if (text.size() > kMaxTokenFile) return refuse("is longer than a token and a user line");
  const size_t end = text.find('\n');
  std::string_view rest = end == std::string_view::npos ? "" : text.substr(end + 1);
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = without_cr(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? "" : rest.substr(nl + 1);
    if (line.empty()) continue;
    constexpr std::string_view kUser = "user ";
    if (!user.empty() || line.substr(0, kUser.size()) != kUser || line.size() == kUser.size()) {
      user.clear();
      return refuse("may hold, after the token, only one line 'user NAME'");
    }
    user = line.substr(kUser.size());
  }
  token = first;
  return {};
}

}  // namespace kz::wire
