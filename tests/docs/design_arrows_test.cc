// docs/design.md's table of which folder may include which, held against
// the sources: every include between folders is in the table, every row of
// the table is used, and no two units include each other, directly or
// round a longer loop. A new arrow fails here until it is added on purpose.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Arrows = std::map<std::string, std::set<std::string>>;

const fs::path kTop = SOURCE_DIR;

std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The rows "| `FOLDER` | `A`, `B` |" under the heading that names the table;
// "nothing" in the second cell for a folder that includes no other.
Arrows allowed_in_design() {
  std::istringstream doc(read(kTop / "docs/design.md"));
  Arrows allowed;
  bool inside = false;
  const std::regex row(R"(^\| `([^`]+)` \|(.*)\|\s*$)");
  const std::regex folder("`([^`]+)`");
  for (std::string line; std::getline(doc, line);) {
    if (line.rfind("#", 0) == 0) inside = line.find("Who may include whom") != std::string::npos;
    std::smatch m;
    if (!inside || !std::regex_match(line, m, row)) continue;
    std::set<std::string>& to = allowed[m[1]];
    const std::string cell = m[2];
    for (std::sregex_iterator it(cell.begin(), cell.end(), folder), end; it != end; ++it) {
      const std::string word = (*it)[1];
      if (word.find('/') != std::string::npos) to.insert(word);  // not a file named in a note
    }
  }
  return allowed;
}

struct Sources {
  std::vector<std::string> files;  // relative to the top, .h and .cc
  std::set<std::string> known;
};

Sources sources() {
  Sources s;
  for (const char* root : {"src", "platform"}) {
    for (const auto& e : fs::recursive_directory_iterator(kTop / root)) {
      const std::string ext = e.path().extension();
      if (!e.is_regular_file() || (ext != ".h" && ext != ".cc")) continue;
      s.files.push_back(fs::relative(e.path(), kTop).string());
    }
  }
  std::sort(s.files.begin(), s.files.end());
  s.known.insert(s.files.begin(), s.files.end());
  return s;
}

std::string folder_of(const std::string& file) { return fs::path(file).parent_path().string(); }
// A unit is a header and its source: the folder and the name without its end.
std::string unit_of(const std::string& file) {
  const fs::path p(file);
  return (p.parent_path() / p.stem()).string();
}

// Where an include "NAME" is found, as the build's include paths find it:
// beside the file, under platform/, among the public headers, the memory
// layer's, and the package's folders. More than one match is an error.
std::vector<std::string> resolve(const Sources& s, const std::string& from, const std::string& name) {
  const fs::path beside = fs::path(folder_of(from)) / name;
  if (s.known.count(beside.lexically_normal().string())) return {beside.lexically_normal().string()};
  std::vector<std::string> found;
  std::vector<fs::path> roots = {"platform", "platform/include", "platform/kos"};
  for (const auto& e : fs::directory_iterator(kTop / "src"))
    if (e.is_directory()) roots.push_back(fs::relative(e.path(), kTop));
  for (const fs::path& r : roots) {
    const std::string c = (r / name).lexically_normal().string();
    if (s.known.count(c)) found.push_back(c);
  }
  return found;
}

struct Graph {
  Arrows folders;                                // FROM folder -> folders it includes
  std::map<std::string, std::set<std::string>> units;
  std::map<std::pair<std::string, std::string>, std::string> example;  // an include that makes an arrow
  std::vector<std::string> problems;
};

Graph include_graph() {
  Graph g;
  const Sources s = sources();
  const std::regex include(R"re(^\s*#\s*include\s+"([^"]+)")re");
  for (const std::string& f : s.files) {
    std::istringstream text(read(kTop / f));
    for (std::string line; std::getline(text, line);) {
      std::smatch m;
      if (!std::regex_search(line, m, include)) continue;
      const std::vector<std::string> to = resolve(s, f, m[1]);
      if (to.size() != 1) {
        g.problems.push_back(f + ": \"" + m[1].str() + "\" " +
                             (to.empty() ? "is no file of src/ or platform/" : "names more than one file"));
        continue;
      }
      const std::string a = folder_of(f), b = folder_of(to[0]);
      if (unit_of(f) != unit_of(to[0])) g.units[unit_of(f)].insert(unit_of(to[0]));
      if (a == b) continue;
      g.folders[a].insert(b);
      g.example.emplace(std::make_pair(a, b), f + " includes \"" + m[1].str() + "\"");
    }
  }
  return g;
}

// The loops among units, each once, as "a -> b -> a".
std::vector<std::string> loops(const std::map<std::string, std::set<std::string>>& edges) {
  std::vector<std::string> found;
  std::map<std::string, int> state;  // 1 on the path, 2 done
  std::vector<std::string> path;
  std::function<void(const std::string&)> visit = [&](const std::string& u) {
    state[u] = 1;
    path.push_back(u);
    if (auto it = edges.find(u); it != edges.end()) {
      for (const std::string& v : it->second) {
        if (state[v] == 1) {
          std::string loop;
          for (auto p = std::find(path.begin(), path.end(), v); p != path.end(); ++p) loop += *p + " -> ";
          found.push_back(loop + v);
        } else if (state[v] == 0) {
          visit(v);
        }
      }
    }
    path.pop_back();
    state[u] = 2;
  };
  for (const auto& [u, _] : edges)
    if (state[u] == 0) visit(u);
  return found;
}

TEST(DesignArrows, EveryIncludeBetweenFoldersIsOneTheDesignAllows) {
  const Arrows allowed = allowed_in_design();
  ASSERT_FALSE(allowed.empty()) << "docs/design.md has no table under \"Who may include whom\"";
  const Graph g = include_graph();
  for (const std::string& p : g.problems) ADD_FAILURE() << p;
  std::set<std::string> folders;
  for (const std::string& f : sources().files) folders.insert(folder_of(f));
  for (const std::string& f : folders)
    EXPECT_TRUE(allowed.count(f)) << f << " has no row in docs/design.md's include table";
  for (const auto& [from, to] : g.folders) {
    for (const std::string& b : to) {
      const auto row = allowed.find(from);
      EXPECT_TRUE(row != allowed.end() && row->second.count(b))
          << from << " includes " << b << " (" << g.example.at({from, b})
          << "), which docs/design.md does not allow";
    }
  }
  for (const auto& [from, to] : allowed) {
    for (const std::string& b : to) {
      const auto used = g.folders.find(from);
      EXPECT_TRUE(used != g.folders.end() && used->second.count(b))
          << "docs/design.md allows " << from << " to include " << b << ", which it does not: drop it";
    }
  }
}

TEST(DesignArrows, NoUnitsIncludeEachOther) {
  for (const std::string& loop : loops(include_graph().units)) ADD_FAILURE() << "a loop of includes: " << loop;
}

}  // namespace
