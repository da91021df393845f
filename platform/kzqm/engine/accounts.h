// The system's accounts as the queue manager needs them: the name of a user
// id, and the groups a user name is in (a request names only its user).
// Used by the engine and its store; safe from any thread (the _r lookups).
#ifndef KZQM_ENGINE_ACCOUNTS_H
#define KZQM_ENGINE_ACCOUNTS_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace kz::kzqm::engine {

// The user's name, or the number as text when the id has no account.
std::string user_name(uid_t uid);

// The names of the groups user is in, its primary group first; none for a
// name without an account.
std::vector<std::string> groups_of(const std::string& user);

}  // namespace kz::kzqm::engine

#endif
