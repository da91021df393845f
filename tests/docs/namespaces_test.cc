// docs/design.md's namespace rule held against the sources: a file under
// platform/<a>/<b>/ opens only kz::<a>::<b>, namespaces nested in it and
// unnamed ones (platform/wire may open kz itself, for the vocabulary every
// folder shares); a test under tests/<a>/<b>/ that opens a namespace named
// kz... opens its unit's (tests/support keeps helpers of its own). Third-party
// namespaces a header declares into are listed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path kTop = SOURCE_DIR;
// Libraries whose types a header forward-declares.
const std::set<std::string> kForeign = {"prometheus", "std"};

std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The text with comments and the insides of string and character literals
// blanked, so that braces and words in them do not count.
std::string code_of(const std::string& s) {
  std::string out = s;
  for (size_t i = 0; i < s.size();) {
    const auto blank = [&](size_t from, size_t to) {
      for (size_t k = from; k < to && k < s.size(); ++k)
        if (out[k] != '\n') out[k] = ' ';
    };
    if (s.compare(i, 2, "//") == 0) {
      size_t e = s.find('\n', i);
      e = e == std::string::npos ? s.size() : e;
      blank(i, e);
      i = e;
    } else if (s.compare(i, 2, "/*") == 0) {
      size_t e = s.find("*/", i + 2);
      e = e == std::string::npos ? s.size() : e + 2;
      blank(i, e);
      i = e;
    } else if (s[i] == '"' && i > 0 && s[i - 1] == 'R' && (i < 2 || !std::isalnum(static_cast<unsigned char>(s[i - 2])))) {
      const size_t open = s.find('(', i);
      const std::string end = ")" + s.substr(i + 1, open - i - 1) + "\"";
      size_t e = s.find(end, open);
      e = e == std::string::npos ? s.size() : e + end.size();
      blank(i + 1, e - 1);
      i = e;
    } else if (s[i] == '"' || (s[i] == '\'' && !(i > 0 && std::isxdigit(static_cast<unsigned char>(s[i - 1])) &&
                                                 i + 1 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1]))))) {
      const char q = s[i];
      size_t e = i + 1;
      while (e < s.size() && s[e] != q && s[e] != '\n') e += s[e] == '\\' ? 2 : 1;
      blank(i + 1, e);
      i = e + 1;
    } else {
      ++i;
    }
  }
  return out;
}

// Every named namespace a file opens, with the path it gets there
// ("kz::kzqm" inside "namespace kz {" reads as "kz::kzqm").
std::vector<std::string> namespaces_opened(const std::string& code) {
  std::vector<std::string> opened;
  std::vector<std::string> stack;  // the path in force inside each open brace
  for (size_t i = 0; i < code.size(); ++i) {
    if (code.compare(i, 9, "namespace") == 0 && (i == 0 || !(std::isalnum(static_cast<unsigned char>(code[i - 1])) || code[i - 1] == '_')) &&
        i + 9 < code.size() && !(std::isalnum(static_cast<unsigned char>(code[i + 9])) || code[i + 9] == '_')) {
      size_t k = i + 9;
      while (k < code.size() && std::isspace(static_cast<unsigned char>(code[k]))) ++k;
      size_t e = k;
      while (e < code.size() && (std::isalnum(static_cast<unsigned char>(code[e])) || code[e] == '_' || code[e] == ':')) ++e;
      size_t b = e;
      while (b < code.size() && std::isspace(static_cast<unsigned char>(code[b]))) ++b;
      if (b < code.size() && code[b] == '{') {
        const std::string outer = stack.empty() ? "" : stack.back();
        const std::string name = code.substr(k, e - k);
        const std::string path = name.empty() ? outer : outer.empty() ? name : outer + "::" + name;
        if (!name.empty()) opened.push_back(path);
        stack.push_back(path);
        i = b;
        continue;
      }
    }
    if (code[i] == '{') stack.push_back(stack.empty() ? "" : stack.back());
    if (code[i] == '}' && !stack.empty()) stack.pop_back();
  }
  return opened;
}

bool within(const std::string& ns, const std::string& root) {
  return ns == root || ns.rfind(root + "::", 0) == 0;
}

// The namespace of a folder of platform/ (or of tests/, which mirrors it).
std::string namespace_of(const fs::path& folder) {
  std::string ns = "kz";
  for (const auto& part : folder) ns += "::" + part.string();
  return ns;
}

std::vector<std::string> misplaced(const char* root, bool tests) {
  std::vector<std::string> wrong;
  for (const auto& e : fs::recursive_directory_iterator(kTop / root)) {
    const std::string ext = e.path().extension();
    if (!e.is_regular_file() || (ext != ".h" && ext != ".cc")) continue;
    fs::path folder = fs::relative(e.path().parent_path(), kTop / root);
    if (tests && !folder.empty() && *folder.begin() == "fuzz") folder = fs::relative(folder, "fuzz");
    if (tests && (folder.empty() || *folder.begin() == "support" || *folder.begin() == ".")) continue;
    const std::string own = namespace_of(folder);
    for (const std::string& ns : namespaces_opened(code_of(read(e.path())))) {
      const std::string top = ns.substr(0, ns.find("::"));
      if (within(ns, own) || (ns == "kz" && folder == "wire")) continue;
      if (tests ? top.rfind("kz", 0) != 0 : kForeign.count(top) != 0) continue;
      wrong.push_back(fs::relative(e.path(), kTop).string() + " opens namespace " + ns + ", not " + own);
    }
  }
  return wrong;
}

TEST(Namespaces, EveryPlatformFileDeclaresInItsFoldersNamespace) {
  for (const std::string& w : misplaced("platform", false)) ADD_FAILURE() << w;
}

TEST(Namespaces, EveryTestOpensTheNamespaceOfItsUnit) {
  for (const std::string& w : misplaced("tests", true)) ADD_FAILURE() << w;
}

}  // namespace
