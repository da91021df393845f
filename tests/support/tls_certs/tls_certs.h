// What the TLS tests share: certificates made with OpenSSL when the test
// runs (a test authority, and server certificates it signs for given names
// and dates, written as PEM files into a directory), and an address of this
// host beyond loopback. One thread per object.
#ifndef TESTS_SUPPORT_TLS_CERTS_H
#define TESTS_SUPPORT_TLS_CERTS_H

#include <memory>
#include <string>
#include <vector>

namespace kztest {

// An IPv4 address of an interface of this host that is up and not
// loopback; empty when there is none.
std::string non_loopback_ipv4();

struct CertFiles {
  std::string cert;  // PEM certificate
  std::string key;   // PEM private key, mode 0600
};

class TestCa {
 public:
  // Makes the authority's key and certificate in dir, as NAME.pem and
  // NAME.key. Throws when OpenSSL fails.
  TestCa(const std::string& dir, const std::string& name = "ca");
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;
  ~TestCa();

  const std::string& file() const { return files_.cert; }

  // A server certificate signed by this authority into dir/NAME.pem and
  // NAME.key: names are its subjectAltName entries, each a DNS name or an
  // IP address; valid from and until the given seconds from now. Its key is
  // P-256, or RSA of rsa_bits when given.
  CertFiles issue(const std::string& name, const std::vector<std::string>& names,
                  long from_s = -3600, long until_s = 86400, unsigned rsa_bits = 0) const;

 private:
  struct State;
  std::string dir_;
  CertFiles files_;
  std::unique_ptr<State> state_;
};

}  // namespace kztest

#endif
