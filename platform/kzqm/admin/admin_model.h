// What the command processor (KZSC) needs of the queue manager: object
// definitions, their run-time counts and the queue manager's attributes.
// Implemented by the queue-manager engine; called on the engine's thread.
// Every change is durable when the call returns.
#ifndef KZQM_ADMIN_ADMIN_MODEL_H
#define KZQM_ADMIN_ADMIN_MODEL_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kzqm {

enum class QueueType { Local, Model, Alias };

// A queue's definition. Timestamps are "YYYY-MM-DD HH.MM.SS" local time.
struct QueueDef {
  std::string name;
  QueueType type = QueueType::Local;
  std::string descr;              // at most 64 characters
  int32_t maxdepth = 5000;
  int32_t maxmsglen = 4194304;
  bool put_enabled = true;
  bool get_enabled = true;
  bool persist = false;           // default persistence of messages
  bool permanent_dynamic = false; // model queues: DEFTYPE(PERMANENT)
  std::string target;             // alias queues: the queue it resolves to
  bool system = false;            // SYSTEM.* objects made at creation: protected
  std::string created;
  std::string altered;
};

struct QueueStatus {
  int32_t depth = 0;
  int32_t ipprocs = 0;  // handles open for input (and browse)
  int32_t opprocs = 0;  // handles open for output
};

struct QmgrInfo {
  std::string name;
  std::string descr;
  std::string cmdq;     // the command queue's name
  std::string created;
  std::string version;  // e.g. "1.0.0"
  int32_t conns = 0;    // client connections now
};

enum class AdminStatus {
  Ok,
  NotFound,
  AlreadyExists,  // define without replace
  InUse,          // open handles prevent it
  NotEmpty,       // delete of a local queue holding messages without purge
  Protected,      // system objects cannot be deleted
  WrongType,      // the existing object has another type
  StorageError,
};

class AdminModel {
 public:
  virtual ~AdminModel() = default;

  virtual std::optional<QueueDef> find_queue(const std::string& name) = 0;
  // Every queue, dynamic ones included, sorted by name.
  virtual std::vector<QueueDef> list_queues() = 0;
  virtual QueueStatus queue_status(const std::string& name) = 0;

  // Creates, or with replace overwrites, the definition (same type only).
  virtual AdminStatus define_queue(const QueueDef& def, bool replace) = 0;
  virtual AdminStatus alter_queue(const QueueDef& def) = 0;
  virtual AdminStatus delete_queue(const std::string& name, bool purge) = 0;
  // Removes every message; InUse while a handle has the queue open for input.
  virtual AdminStatus clear_queue(const std::string& name) = 0;

  virtual QmgrInfo qmgr() = 0;
  virtual AdminStatus alter_qmgr_descr(const std::string& descr) = 0;
};

}  // namespace kzqm

#endif
