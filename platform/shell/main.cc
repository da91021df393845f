// kzsc: KZSC commands from the shell, one from the command line, a script
// from a file or standard input, or typed at a terminal.
#include <fcntl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kzadmin.h"
#include "shell/admin_session.h"
#include "shell/command_reader.h"
#include "shell/interactive.h"
#include "shell/printer.h"
#include "shell/runner.h"

namespace {

using namespace kz::shell;

// The longest wait in seconds whose milliseconds a KZLONG still holds.
constexpr int kMaxTimeout = 2'000'000;

// The initial values here are the defaults, since an option missing from the command line leaves
// its member as it is. format is the exception: main sets it after parsing.
struct Options {
  std::string qmgr;
  std::vector<std::string> command;
  std::string file;
  Format format = Format::Text;
  int timeout = 5;
  bool quiet = false;
};

// The file of -f, open for the run.
class ScriptFile {
 public:
  explicit ScriptFile(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ScriptFile(const ScriptFile&) = delete;
  ScriptFile& operator=(const ScriptFile&) = delete;
  ~ScriptFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// A command the reader joined: sent, or refused for its length.
bool run_command(Runner& runner, const Command& c) {
  if (!c.too_long) return runner.run(c.text, true);
  runner.refuse_too_long(c.length);
  return true;
}

// A script from a file or standard input: each command echoed, a summary at
// the end. Read in pieces as they come, so that a line of any length takes
// little memory and a command is answered as soon as its line is in.
void run_batch(Runner& runner, Printer& printer, int fd) {
  CommandReader reader(KZADMIN_MAX_COMMAND_LENGTH);
  char buf[64 * 1024];
  bool go_on = true;
  while (go_on) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view rest(buf, static_cast<size_t>(n));
    for (size_t nl; go_on && (nl = rest.find('\n')) != std::string_view::npos;
         rest.remove_prefix(nl + 1)) {
      reader.take(rest.substr(0, nl));
      if (auto command = reader.end_line()) go_on = run_command(runner, *command);
    }
    if (go_on) reader.take(rest);
  }
  // The last line may end without a newline.
  if (go_on)
    if (auto command = reader.end_line()) go_on = run_command(runner, *command);
  if (go_on && reader.pending()) {
    const Command rest = reader.take_pending();
    if (rest.too_long)
      runner.refuse_too_long(rest.length);
    else
      runner.refuse("the last command goes on past the end of the input: " + rest.text);
  }
  printer.summary(runner.read(), runner.failed());
}

int run(const Options& o) {
  std::optional<ScriptFile> file;
  if (!o.file.empty()) {
    file.emplace(o.file);
    if (file->fd() < 0) {
      std::cerr << "kzsc: cannot read " << o.file << '\n';
      return kExitUsage;
    }
  }
  Printer printer(o.format, o.quiet, std::cout, std::cerr);
  AdminSession session;
  // The package's TO in milliseconds; 0 waits without limit.
  const auto wait_ms = static_cast<KZLONG>(o.timeout) * 1000;
  Runner runner(session, printer, wait_ms, std::cerr);
  if (kz::Status st = session.open(o.qmgr); !st.ok()) {
    runner.unreachable(st);
    return runner.exit_code();
  }
  if (!o.command.empty()) {
    std::string text;
    for (const std::string& w : o.command) text += (text.empty() ? "" : " ") + w;
    runner.run(text, false);
  } else if (!o.file.empty()) {
    run_batch(runner, printer, file->fd());
  } else if (::isatty(STDIN_FILENO)) {
    run_interactive(runner, o.qmgr, std::cout);
  } else {
    run_batch(runner, printer, STDIN_FILENO);
  }
  return runner.exit_code();
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  CLI::App app{"kzsc: runs KZSC commands on a queue manager"};
  app.add_option("qmgr", o.qmgr, "The queue manager's name")->required();
  app.add_option("command", o.command,
                 "One command (its words may also be given apart); without it the commands "
                 "come from -f, the terminal or standard input");
  app.add_option("-f,--file", o.file, "Read the commands from this file");
  std::string format = "text";
  app.add_option("--format", format, "Output: text, tsv or json")
      ->check(CLI::Validator(
          [](std::string& v) {
            // An empty string tells CLI11 the value is accepted; any other is the error text.
            return v == "text" || v == "tsv" || v == "json" ? std::string()
                                                            : "must be text, tsv or json, not " + v;
          },
          "text|tsv|json"));
  // The upper limit keeps the conversion in run within range: 2000000 seconds become 2000000000
  // ms, still below 2147483647.
  app.add_option("-t,--timeout", o.timeout,
                 "Seconds to wait for each reply, 0 without limit (default 5)")
      ->check(CLI::Range(0, kMaxTimeout));
  app.add_flag("-q,--quiet", o.quiet, "Show only object lines");
  try {
    app.parse(argc, argv);
    // Thrown inside the try so that the ParseError handler reports it like any other usage error.
    if (!o.command.empty() && !o.file.empty())
      throw CLI::ValidationError("a command and -f", "give one or the other");
  } catch (const CLI::CallForHelp&) {
    // CallForHelp is itself a ParseError, so its handler has to stand first, or --help would end
    // with kExitUsage.
    std::cout << app.help();
    return kExitOk;
  } catch (const CLI::ParseError& e) {
    std::cerr << "kzsc: " << e.what() << "\nRun kzsc --help for the options.\n";
    return kExitUsage;
  }
  o.format = format == "json" ? Format::Json : format == "tsv" ? Format::Tsv : Format::Text;
  return run(o);
}
