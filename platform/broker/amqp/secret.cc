#include "broker/amqp/secret.h"

#include <cstdlib>

namespace kz::broker::amqp {

using kz::Status;

namespace {

constexpr size_t kMaxPassword = 1024;

}  // namespace

Status read_password_file(const std::string& path, Secret& out) {
  return kz::read_secret_file(path, "password file", kMaxPassword, true, out);
}

Status read_password(Secret& out) {
  out.wipe();
  const char* path = std::getenv(kPasswordFileVariable);
  const char* cert = std::getenv(kCertFileVariable);
  if ((!path || !*path) && cert && *cert) return {};  // the certificate is the login
  if (!path || !*path)
    return Status::failed(KZRC_NOT_AUTHORIZED, std::string("no broker password: set ") +
                                                   kPasswordFileVariable +
                                                   " to a file that only its owner may read");
  return read_password_file(path, out);
}

}  // namespace kz::broker::amqp
