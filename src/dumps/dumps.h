// Stream listings of the client descriptors, one line per field with the value
// and its hexadecimal form, for diagnostics. Nothing in the package calls them.
// Stateless; safe from any thread that owns the stream.
#ifndef ADMCMD_DUMPS_DUMPS_H
#define ADMCMD_DUMPS_DUMPS_H

#include <ostream>

#include "kzic.h"

// Each writes every field of the record and returns os. The stream's base,
// case and other formatting are left as the caller set them. A null record
// writes nothing.
std::ostream& operator<<(std::ostream& os, KZMD* md);
std::ostream& operator<<(std::ostream& os, KZPMO* pmo);
std::ostream& operator<<(std::ostream& os, KZGMO* gmo);
std::ostream& operator<<(std::ostream& os, KZOD* od);

#endif
