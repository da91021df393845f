// kzqm backup: a consistent copy of a queue manager's store, taken through
// SQLite's online backup whether the queue manager runs or not, checked and
// summed up. Used by kzqm's command line; one call at a time per thread.
#ifndef KZQM_SERVER_BACKUP_H
#define KZQM_SERVER_BACKUP_H

#include <cstdint>
#include <string>

#include "wire/status.h"

namespace kz::kzqm::server {

// What a copy holds, read from the copy itself once written.
struct BackupSummary {
  int schema = 0;
  int64_t queues = 0;         // every definition, the system queues among them
  int64_t system_queues = 0;
  int64_t messages = 0;       // persistent messages on their queues
  int64_t damaged = 0;        // moved aside into damaged_messages
  int64_t authorities = 0;    // authority records
  int64_t bytes = 0;
};

// Copies the store db (a queue manager's qm.db) to file as it stood at one
// moment: the copy's read of db begins before its first page and holds that
// snapshot to the end, so writers go on meanwhile and nothing they commit
// later gets in. The copy is made under a fresh private name next to file
// (0600, O_EXCL) and renamed to file only once whole, synced and passed by
// PRAGMA integrity_check; an existing file is replaced only with overwrite
// (never db itself). A store of another queue manager than qmgr is refused.
// Nothing is left behind on failure.
kz::Status backup_store(const std::string& db, const std::string& qmgr, const std::string& file,
                        bool overwrite, BackupSummary& out);

// kzqm backup NAME FILE, of the store in data directory dir: 0 written, 1
// failed, with what the copy holds on standard output.
int backup_command(const std::string& name, const std::string& dir, const std::string& file,
                   bool overwrite);

}  // namespace kz::kzqm::server

#endif
