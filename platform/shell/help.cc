#include "shell/help.h"

#include <map>
#include <vector>

#include "kzqm/kzsc/attributes.h"
#include "kzqm/kzsc/parser.h"

namespace kz::shell {

namespace {

using kzqm::admin::QueueType;
using kzqm::kzsc::MAttr;
using kzqm::kzsc::QAttr;

constexpr QueueType kTypes[] = {QueueType::Local, QueueType::Model, QueueType::Alias};

// Full names in the table's order, each with its short forms.
std::string command_list() {
  std::vector<std::string> order;
  std::map<std::string, std::vector<std::string>> shorter;
  for (const kzqm::kzsc::KnownWord& w : kzqm::kzsc::command_words()) {
    if (std::string(w.word) == w.suggest) {
      order.push_back(w.word);
    } else {
      shorter[w.suggest].push_back(w.word);
    }
  }
  std::string out;
  for (const std::string& verb : order) {
    out += "  " + verb;
    for (const std::string& s : shorter[verb]) out += " (" + s + ")";
    out += '\n';
  }
  return out;
}

std::string queue_attributes() {
  std::string out;
  for (size_t i = 0; i < kzqm::kzsc::kQAttrCount; ++i) {
    const auto& a = kzqm::kzsc::info(static_cast<QAttr>(i));
    std::string line = "  " + std::string(a.name);
    if (line.size() < 14) line.resize(14, ' ');
    std::string types;
    for (QueueType t : kTypes) {
      if (!kzqm::kzsc::applies(a.id, t)) continue;
      if (!types.empty()) types += ' ';
      types += kzqm::kzsc::type_name(t);
    }
    line += types;
    if (a.id != QAttr::Queue && a.id != QAttr::Type)
      line += a.settable() ? "; set by DEFINE and ALTER" : "; shown only";
    out += line + '\n';
  }
  return out;
}

std::string qmgr_attributes() {
  std::string out = " ";
  for (size_t i = 0; i < kzqm::kzsc::kMAttrCount; ++i)
    out += std::string(" ") + kzqm::kzsc::mattr_name(static_cast<MAttr>(i));
  return out + '\n';
}

}  // namespace

std::string help_text() {
  return "Commands (short forms in parentheses), on the objects QMGR and QUEUE(name):\n" +
         command_list() + "Queue attributes, the queue types that have them:\n" +
         queue_attributes() + "Queue manager attributes:\n" + qmgr_attributes() +
         "A line ending in + or - goes on in the next line. help: this text; quit: the end.\n";
}

}  // namespace kz::shell
