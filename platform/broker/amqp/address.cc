#include "broker/amqp/address.h"

#include <cctype>

#include "wire/address.h"

namespace kz::broker::amqp {

using kz::Status;

namespace {

constexpr std::string_view kScheme = "amqp://";
constexpr std::string_view kTlsScheme = "amqps://";

Status bad(const std::string& text, const std::string& why) {
  return Status::failed(KZRC_QMGR_NAME_UNKNOWN, "bad broker address '" + text + "': " + why);
}

// A colon passes for the sake of IPv6; parse_node has already cut unbracketed text at its first
// colon, so only a bracketed host can still hold one.
bool valid_host(const std::string& h) {
  if (h.empty() || h.size() > 253) return false;
  for (char c : h) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != ':')
      return false;
  }
  return true;
}

// "HOST[:PORT]" or "[IPV6][:PORT]".
bool parse_node(const std::string& s, bool tls, Node& out) {
  std::string host = s, port;
  if (!s.empty() && s.front() == '[') {
    size_t close = s.find(']');
    if (close == std::string::npos) return false;
    host = s.substr(1, close - 1);
    std::string rest = s.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
      if (port.empty()) return false;
    }
  } else if (size_t colon = s.find(':'); colon != std::string::npos) {
    host = s.substr(0, colon);
    port = s.substr(colon + 1);
    if (port.empty() || host.find(':') != std::string::npos) return false;
  }
  if (!valid_host(host)) return false;
  out.host = host;
  out.tls = tls;
  out.port = tls ? kDefaultTlsPort : kDefaultPort;
  if (!port.empty()) {
    long value = 0;
    for (char c : port) {
      if (!std::isdigit(static_cast<unsigned char>(c)) || (value = value * 10 + (c - '0')) > 65535)
        return false;
    }
    if (value == 0) return false;
    out.port = static_cast<uint16_t>(value);
  }
  return true;
}

}  // namespace

std::string BrokerAddress::text() const {
  std::string t = std::string(tls() ? kTlsScheme : kScheme) + user + "@";
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (i) t += ",";
    const bool v6 = nodes[i].host.find(':') != std::string::npos;
    t += (v6 ? "[" + nodes[i].host + "]" : nodes[i].host) + ":" + std::to_string(nodes[i].port);
  }
  return vhost.empty() ? t : t + "/" + vhost;
}

bool is_amqp_address(const std::string& text) {
  return text.rfind(kScheme, 0) == 0 || text.rfind(kTlsScheme, 0) == 0;
}

Status parse_address(const std::string& text, BrokerAddress& out) {
  if (!is_amqp_address(text)) return bad(text, "it must start with amqp:// or amqps://");
  const bool tls = text.rfind(kTlsScheme, 0) == 0;
  std::string rest = text.substr(tls ? kTlsScheme.size() : kScheme.size());
  size_t at = rest.find('@');
  if (at == std::string::npos || at == 0) return bad(text, "it needs USER@ before the host");
  BrokerAddress a;
  a.user = rest.substr(0, at);
  // Said without echoing the address: what follows the colon may be a password.
  if (a.user.find(':') != std::string::npos)
    return Status::failed(KZRC_QMGR_NAME_UNKNOWN,
                          "bad broker address: no password in the address; the password comes "
                          "from the file named by KZ_AMQP_PASSWORD_FILE");
  for (char c : a.user) {
    if (std::iscntrl(static_cast<unsigned char>(c)) || c == '/' || c == ',')
      return bad(text, "the user name has a character that is not allowed");
  }
  rest = rest.substr(at + 1);
  std::string nodes = rest;
  if (size_t slash = rest.find('/'); slash != std::string::npos) {
    nodes = rest.substr(0, slash);
    a.vhost = rest.substr(slash + 1);
    if (!a.vhost.empty() && !kz::valid_qmgr_name(a.vhost))
      return bad(text,
                 "the virtual host is the queue manager's name: 1 to 48 letters, digits, "
                 "'.', '_' or '%'");
  }
  size_t from = 0;
  for (;;) {
    size_t comma = nodes.find(',', from);
    Node n;
    if (!parse_node(nodes.substr(from, comma == std::string::npos ? comma : comma - from), tls, n))
      return bad(text, "each node is HOST or HOST:PORT, separated by commas");
    a.nodes.push_back(n);
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  out = std::move(a);
  return {};
}

}  // namespace kz::broker::amqp
