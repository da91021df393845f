#include "broker/admin/management.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <nlohmann/json.hpp>

#include "wire/tls_trust.h"

namespace kz::broker::admin {

using kz::Status;
using nlohmann::json;

namespace {

// Lets a unique_ptr own the handle, so that it is released on each return and continue in get().
struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// libcurl calls this once for each piece of the body, so the pieces are appended. Returning less
// than it was given would abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

BrokerQueue queue_of(const json& q) {
  BrokerQueue b;
  b.name = q.value("name", "");
  b.kind = q.value("type", "classic");
  b.exclusive = q.value("exclusive", false);
  if (q.contains("arguments") && q["arguments"].is_object()) {
    const json& a = q["arguments"];
    if (a.contains("x-max-length") && a["x-max-length"].is_number_integer())
      b.max_length = a["x-max-length"].get<int64_t>();
    if (a.contains("x-queue-type") && a["x-queue-type"].is_string())
      b.kind = a["x-queue-type"].get<std::string>();
    b.defined = a.contains("kz-defined") && a["kz-defined"].is_boolean() &&
                a["kz-defined"].get<bool>();
  }
  // Counts are missing until the broker first samples a new queue.
  if (q.contains("messages_ready") && q["messages_ready"].is_number_integer())
    b.depth = q["messages_ready"].get<int32_t>();
  if (q.contains("consumers") && q["consumers"].is_number_integer())
    b.consumers = q["consumers"].get<int32_t>();
  return b;
}

bool is_https(const std::string& url) { return url.rfind("https://", 0) == 0; }

Status no_trust() {
  return Status::failed(KZRC_NOT_AUTHORIZED,
                        "an https:// management API address needs the authorities of KZ_TLS_CA");
}

// The host of an http:// address ("" when it has none).
std::string host_of(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  char* host = nullptr;
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
      curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK)
    return "";
  std::string h = host;
  curl_free(host);
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return h;
}

int only_loopback(void*, char* peer, char*, int, int) {
  const bool beyond = !peer || !*peer || kz::resolves_beyond_loopback(peer);
  return beyond ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
}

Status bad_answer(const std::string& what) {
  return Status::failed(KZRC_PROTOCOL_ERROR, "the broker's management API gave no usable " + what);
}

}  // namespace

std::string escape_segment(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The bytes are taken as unsigned: isalnum is undefined for negative values, and the shift below
  // must give an index from 0 to 15. The virtual host / becomes %2F, which keeps it one segment of
  // the path.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

Management::Management(std::vector<std::string> urls, std::string user,
                       const amqp::Secret& password, std::chrono::milliseconds timeout,
                       const amqp::TlsSettings* tls, bool allow_plain)
    : urls_(std::move(urls)),
      user_(std::move(user)),
      password_(password),
      timeout_(timeout),
      tls_(tls),
      allow_plain_(allow_plain) {}

Status Management::check_urls() const {
  for (const std::string& base : urls_) {
    const bool https = is_https(base);
    if (!https && base.rfind("http://", 0) != 0)
      return Status::failed(KZRC_QMGR_NAME_UNKNOWN,
                            "the management API address " + base +
                                " must start with http:// or https://");
    if (https && !tls_) return no_trust();
    if (!https && !amqp::plain_route_allowed(host_of(base), allow_plain_))
      return amqp::plain_refused(base, "https://");
  }
  return {};
}

// The TLS of an https:// call: only the authorities of KZ_TLS_CA, the
// server's name checked, the client certificate shown when there is one.
// The key stays in our wiped buffer (libcurl only points at it).
void Management::secure(void* handle) const {
  CURL* curl = handle;
  curl_blob ca{const_cast<char*>(tls_->ca_pem.data()), tls_->ca_pem.size(), CURL_BLOB_COPY};
  curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &ca);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (!tls_->client_certificate()) return;
  curl_blob cert{const_cast<char*>(tls_->cert_pem.data()), tls_->cert_pem.size(), CURL_BLOB_COPY};
  curl_blob key{const_cast<char*>(tls_->key_pem.c_str()), tls_->key_pem.size(), CURL_BLOB_NOCOPY};
  curl_easy_setopt(curl, CURLOPT_SSLCERT_BLOB, &cert);
  curl_easy_setopt(curl, CURLOPT_SSLCERTTYPE, "PEM");
  curl_easy_setopt(curl, CURLOPT_SSLKEY_BLOB, &key);
  curl_easy_setopt(curl, CURLOPT_SSLKEYTYPE, "PEM");
}

Status Management::get(const std::string& path, std::string& body, bool& found) {
  std::string why = "no management API address given";
  for (const std::string& base : urls_) {
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return Status::failed(KZRC_RESOURCE_PROBLEM, "libcurl cannot start");
    const std::string url = base + path;
    body.clear();
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_USERNAME, user_.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_PASSWORD, password_.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
    const bool https = is_https(base);
    if (https && !tls_) return no_trust();
    if (https) secure(curl.get());
    // Plain HTTP: the address connected to must be loopback before the
    // request, with its password, goes out.
    if (!https && !allow_plain_) {
      curl_easy_setopt(curl.get(), CURLOPT_PREREQFUNCTION, only_loopback);
      curl_easy_setopt(curl.get(), CURLOPT_PREREQDATA, nullptr);
    }
    CURLcode rc = curl_easy_perform(curl.get());
    if (rc == CURLE_ABORTED_BY_CALLBACK) return amqp::plain_refused(base, "https://");
    if (rc == CURLE_PEER_FAILED_VERIFICATION || rc == CURLE_SSL_CACERT_BADFILE ||
        rc == CURLE_SSL_CERTPROBLEM)
      return Status::failed(KZRC_NOT_AUTHORIZED,
                            "the broker's management API " + base + ": " + curl_easy_strerror(rc));
    if (rc != CURLE_OK) {
      why = base + ": " + curl_easy_strerror(rc);
      continue;
    }
    long code = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &code);
    if (code == 404) {
      found = false;
      return {};
    }
    if (code == 401 || code == 403)
      return Status::failed(KZRC_NOT_AUTHORIZED,
                            "the broker's management API refused user " + user_);
    if (code != 200) {
      why = base + ": HTTP status " + std::to_string(code);
      continue;
    }
    found = true;
    return {};
  }
  return Status::failed(KZRC_QMGR_NOT_AVAILABLE, "the broker's management API: " + why);
}

Status Management::read_queues(const std::string& vhost, std::vector<BrokerQueue>& out) {
  out.clear();
  std::string body;
  bool found = false;
  if (Status st = get("/api/queues/" + escape_segment(vhost) +
                          "?columns=name,type,exclusive,arguments,messages_ready,consumers",
                      body, found);
      !st.ok())
    return st;
  // An unknown virtual host gives an empty list and no error.
  if (!found) return {};
  // With exceptions switched off, unreadable text parses to a discarded value, which is no array
  // and so ends as a bad answer.
  json list = json::parse(body, nullptr, false);
  if (!list.is_array()) return bad_answer("queue list");
  out.reserve(list.size());
  for (const json& q : list)
    if (q.is_object()) out.push_back(queue_of(q));
  std::sort(out.begin(), out.end(),
            [](const BrokerQueue& a, const BrokerQueue& b) { return a.name < b.name; });
  return {};
}

Status Management::read_queue(const std::string& vhost, const std::string& name,
                              std::optional<BrokerQueue>& out) {
  out.reset();
  std::string body;
  bool found = false;
  if (Status st = get("/api/queues/" + escape_segment(vhost) + "/" + escape_segment(name), body,
                      found);
      !st.ok() || !found)
    return st;
  json q = json::parse(body, nullptr, false);
  if (!q.is_object()) return bad_answer("queue");
  out = queue_of(q);
  return {};
}

Status Management::read_nodes(std::vector<ClusterNode>& out) {
  out.clear();
  std::string body;
  bool found = false;
  if (Status st = get("/api/nodes?columns=name,running", body, found); !st.ok()) return st;
  json nodes = json::parse(body, nullptr, false);
  if (!nodes.is_array()) return bad_answer("node list");
  for (const json& n : nodes)
    if (n.is_object()) out.push_back({n.value("name", ""), n.value("running", false)});
  return {};
}

Status Management::read_cluster(const std::string& vhost, ClusterInfo& out) {
  out = ClusterInfo{};
  std::string body;
  bool found = false;
  if (Status st = get("/api/cluster-name", body, found); !st.ok()) return st;
  json name = json::parse(body, nullptr, false);
  if (!name.is_object()) return bad_answer("cluster name");
  out.name = name.value("name", "");
  if (Status st = read_nodes(out.nodes); !st.ok()) return st;
  if (Status st = get("/api/vhosts/" + escape_segment(vhost) + "/connections?columns=name", body,
                      found);
      !st.ok())
    return st;
  json conns = json::parse(body, nullptr, false);
  if (found && !conns.is_array()) return bad_answer("connection list");
  out.connections = found ? static_cast<int32_t>(conns.size()) : 0;
  return {};
}

Status Management::read_user_tags(const std::string& user, std::vector<std::string>& out) {
  out.clear();
  std::string body;
  bool found = false;
  if (Status st = get("/api/users/" + escape_segment(user), body, found); !st.ok() || !found)
    return st;
  json u = json::parse(body, nullptr, false);
  if (!u.is_object()) return bad_answer("user");
  // A list, or (as earlier brokers gave them) one text of tags between commas.
  const json& tags = u["tags"];
  if (tags.is_array()) {
    for (const json& t : tags)
      if (t.is_string()) out.push_back(t.get<std::string>());
  } else if (tags.is_string()) {
    const std::string all = tags.get<std::string>();
    for (size_t at = 0; at <= all.size();) {
      const size_t end = std::min(all.find(',', at), all.size());
      if (end > at) out.push_back(all.substr(at, end - at));
      at = end + 1;
    }
  }
  return {};
}

// An answer of unexpected shape (a value of another type than documented)
// makes the JSON library throw: it is a bad answer, not the end of the server.
template <typename Read>
Status guarded(const char* what, Read read) {
  // If running came as the text "true", value() would throw for the wrong type and the caller
  // would get a protocol error. The output may then already hold what was read before the bad
  // value.
  try {
    return read();
  } catch (const json::exception&) {
    return bad_answer(what);
  }
}

Status Management::queues(const std::string& vhost, std::vector<BrokerQueue>& out) {
  return guarded("queue list", [&] { return read_queues(vhost, out); });
}

Status Management::queue(const std::string& vhost, const std::string& name,
                         std::optional<BrokerQueue>& out) {
  return guarded("queue", [&] { return read_queue(vhost, name, out); });
}

Status Management::cluster(const std::string& vhost, ClusterInfo& out) {
  return guarded("cluster state", [&] { return read_cluster(vhost, out); });
}

Status Management::nodes(std::vector<ClusterNode>& out) {
  return guarded("node list", [&] { return read_nodes(out); });
}

Status Management::user_tags(const std::string& user, std::vector<std::string>& out) {
  return guarded("user", [&] { return read_user_tags(user, out); });
}

}  // namespace kz::broker::admin
