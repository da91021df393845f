#include "broker/admin/management.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <nlohmann/json.hpp>

namespace kzbroker {

using kz::Status;
using nlohmann::json;

namespace {

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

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

Status bad_answer(const std::string& what) {
  return Status::failed(KZRC_PROTOCOL_ERROR, "the broker's management API gave no usable " + what);
}

}  // namespace

std::string escape_segment(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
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
                       const kzamqp::Secret& password, std::chrono::milliseconds timeout)
    : urls_(std::move(urls)), user_(std::move(user)), password_(password), timeout_(timeout) {}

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
    CURLcode rc = curl_easy_perform(curl.get());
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
  if (!found) return {};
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

// An answer of unexpected shape (a value of another type than documented)
// makes the JSON library throw: it is a bad answer, not the end of the server.
template <typename Read>
Status guarded(const char* what, Read read) {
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

}  // namespace kzbroker
