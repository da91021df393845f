#include "shell/printer.h"

#include <nlohmann/json.hpp>
#include <string>

#include "shell/response_line.h"

namespace kz::shell {

namespace {

using Json = nlohmann::ordered_json;

// TSV has no escapes: a tab or line end inside a value would split the
// record, so control characters show as '?', as in KZSC's own messages.
std::string tsv_field(std::string_view v) {
  std::string out(v);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return out;
}

void tsv(std::ostream& out, std::initializer_list<std::string_view> fields) {
  bool first = true;
  for (std::string_view f : fields) {
    if (!first) out << '\t';
    out << tsv_field(f);
    first = false;
  }
  out << '\n';
}

// Lines that are neither messages nor objects come from a command server
// this kzsc does not know; they are passed on, marked as such.
Json json_of(const ResponseLine& r) {
  switch (r.kind) {
    case ResponseLine::Kind::Message:
      return {{"type", "message"}, {"id", r.id}, {"severity", std::string(1, r.severity)},
              {"text", r.text}};
    case ResponseLine::Kind::Object: {
      Json attrs = Json::object();
      for (const auto& [name, value] : r.fields) attrs[name] = value;
      return {{"type", "object"}, {"attributes", attrs}};
    }
    case ResponseLine::Kind::Other: break;
  }
  return {{"type", "line"}, {"text", r.text}};
}

void write_json(std::ostream& out, const Json& j) {
  // Invalid UTF-8 in a description must not end the run: it is replaced.
  out << j.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n';
}

}  // namespace

void Printer::command(std::string_view text) {
  if (quiet_) return;
  switch (format_) {
    case Format::Text: out_ << "> " << text << '\n'; break;
    case Format::Tsv: tsv(out_, {"command", text}); break;
    case Format::Json: write_json(out_, {{"type", "command"}, {"text", std::string(text)}}); break;
  }
}

void Printer::line(std::string_view text) {
  const ResponseLine r = read_line(text);
  if (quiet_ && r.kind == ResponseLine::Kind::Message) {
    if (r.kind == ResponseLine::Kind::Message && r.severity != 'I') err_ << text << '\n';
    return;
  }
  switch (format_) {
    case Format::Text: out_ << text << '\n'; break;
    case Format::Json: write_json(out_, json_of(r)); break;
    case Format::Tsv:
      if (r.kind == ResponseLine::Kind::Message) {
        tsv(out_, {"message", r.id, std::string(1, r.severity), r.text});
      } else if (r.kind == ResponseLine::Kind::Object) {
        std::string record = "object";
        for (const auto& [name, value] : r.fields) record += '\t' + name + '=' + tsv_field(value);
        out_ << record << '\n';
      } else {
        tsv(out_, {"line", r.text});
      }
      break;
  }
}

void Printer::summary(size_t read, size_t failed) {
  if (quiet_) return;
  switch (format_) {
    case Format::Text:
      out_ << "kzsc: " << read << (read == 1 ? " command" : " commands") << " read, " << failed
           << " failed\n";
      break;
    case Format::Tsv: tsv(out_, {"summary", std::to_string(read), std::to_string(failed)}); break;
    case Format::Json:
      write_json(out_, {{"type", "summary"}, {"commands", read}, {"failed", failed}});
      break;
  }
}

}  // namespace kz::shell
