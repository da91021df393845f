// Parses one KZSC command text into a Command, checking its grammar and
// every value it sets; the executor then only meets well-formed commands.
// Pure functions, safe from any thread.
#ifndef KZQM_KZSC_PARSER_H
#define KZQM_KZSC_PARSER_H

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kzqm/admin/authority.h"
#include "kzqm/kzsc/attributes.h"
#include "kzqm/kzsc/catalog.h"
#include "kzqm/kzsc/suggest.h"

namespace kz::kzqm::kzsc {

enum class Verb { Ping, Display, Define, Alter, Delete, Clear, Set, Dump };
enum class ObjectKind { Qmgr, Queue, AuthRec };
enum class Op { Eq, Ne, Gt, Lt, Ge, Le };

// Values a DEFINE or ALTER sets, each only when given.
using QueueSettings = admin::QueueChanges;

struct Where {
  QAttr attr = QAttr::Queue;
  Op op = Op::Eq;
  std::string value;    // as a display line would show it
  bool generic = false; // a text value ending in '*' matches by prefix (EQ, NE)
  int64_t number = 0;   // for numeric attributes
};

// SET, DELETE and DISPLAY AUTHREC: the record's keys (filters of a DISPLAY,
// each only when given) and the rights a SET adds and removes (never the
// same right in both).
struct AuthSpec {
  std::optional<admin::AuthObject> objtype;
  std::optional<std::string> profile;
  std::optional<admin::PrincipalKind> kind;
  std::string principal;
  admin::Rights add, remove;
};

struct Command {
  Verb verb = Verb::Ping;
  ObjectKind object = ObjectKind::Qmgr;
  std::string name;       // the queue, or its generic pattern without the '*'
  bool generic = false;
  std::optional<admin::QueueType> type;  // TYPE(...); unset for TYPE(ALL) or none
  std::optional<std::string> like;
  bool replace = false;
  bool purge = false;
  bool all = false;
  QAttrSet shown;         // DISPLAY QUEUE: the attributes asked for
  MAttrSet mshown;        // DISPLAY QMGR
  QueueSettings set;
  std::optional<std::string> qmgr_descr;
  std::optional<Where> where;
  AuthSpec auth;
};

struct ParseResult {
  Command cmd;
  std::optional<Message> error;
};

ParseResult parse(std::string_view text);

// The verb's full name, for messages.
const char* verb_name(Verb v);

// Every command word (full names and short forms) with the full name it stands for.
std::vector<KnownWord> command_words();

// The command a mistyped command word most likely meant, if one is close.
std::optional<std::string> suggest_verb(std::string_view word);

}  // namespace kz::kzqm::kzsc

#endif
