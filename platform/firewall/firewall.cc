#include "platform/firewall/firewall.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/firewall/nftables.h"
#include "platform/machine_root.h"
#include "platform/sharedfile/private_files.h"

extern char** environ;

namespace platform::firewall {
namespace {

namespace fs = std::filesystem;

fs::path Folder() { return MachineRoot() / "firewall"; }
fs::path RulesPath() { return Folder() / "rules.txt"; }

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// One rule a line, fields separated by tabs: name, dir, action, protocol, localport, enabled.
std::string Serialize(const std::vector<Rule>& rules) {
  std::string out;
  for (const auto& r : rules) {
    out += r.name + "\t" + r.dir + "\t" + r.action + "\t" + r.protocol + "\t" + r.localport + "\t" +
           (r.enabled ? "yes" : "no") + "\n";
  }
  return out;
}

std::vector<Rule> Parse(const std::string& text) {
  std::vector<Rule> rules;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::size_t pos = 0;
    for (;;) {
      const auto tab = line.find('\t', pos);
      f.push_back(line.substr(pos, tab == std::string::npos ? std::string::npos : tab - pos));
      if (tab == std::string::npos) break;
      pos = tab + 1;
    }
    if (f.size() != 6) continue;
    rules.push_back(Rule{f[0], f[1], f[2], f[3], f[4], f[5] == "yes"});
  }
  return rules;
}

// Holds the rules file's lock for one read-modify-write.
class RulesLock {
 public:
  RulesLock() {
    // The rules are root's: nobody else may read them or hold their lock.
    std::error_code ec;
    sharedfile::CreateFolder(Folder(), 0700, 0711, ec);
    fd_ = sharedfile::OpenPrivateLockFile(Folder() / "rules.lock");
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~RulesLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  RulesLock(const RulesLock&) = delete;
  RulesLock& operator=(const RulesLock&) = delete;

 private:
  int fd_ = -1;
};

std::vector<Rule> Read() {
  std::ifstream in(RulesPath());
  std::ostringstream ss;
  ss << in.rdbuf();
  return Parse(ss.str());
}

void Write(const std::vector<Rule>& rules) {
  const fs::path tmp = RulesPath().string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << Serialize(rules);
    if (!out) throw std::runtime_error("cannot write " + tmp.string());
  }
  fs::rename(tmp, RulesPath());
}

// Runs a program with an argument vector and waits; false when it cannot run or fails. With
// `out`, its standard output is collected there; otherwise it goes to /dev/null, as does its
// standard error.
bool Run(const std::vector<std::string>& argv, std::string* out = nullptr) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int pipe_fds[2] = {-1, -1};
  if (out != nullptr && ::pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (out != nullptr) {
    posix_spawn_file_actions_adddup2(&fa, pipe_fds[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (out != nullptr) {
    ::close(pipe_fds[1]);
    if (rc == 0) {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(pipe_fds[0], buf, sizeof buf)) != 0) {
        if (n > 0) {
          out->append(buf, static_cast<std::size_t>(n));
        } else if (errno != EINTR) {
          break;
        }
      }
    }
    ::close(pipe_fds[0]);
  }
  if (rc != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool PortSpecIsSafe(const std::string& port) {
  if (port.empty()) return false;
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c)) && c != ',' && c != '-') return false;
  }
  return true;
}

// Where the system firewall's tools are. On the real machine (the default machine root) the
// system's own; on a test or demo machine only stand-ins named by QUILLET_FIREWALL_TOOLS, so that
// such a machine never changes the host's firewall. Empty: no system firewall to apply rules to.
fs::path SystemToolFolder() {
  if (platform::IsDefaultMachineRoot()) return "/usr/sbin";
  const char* tools = std::getenv("QUILLET_FIREWALL_TOOLS");
  return (tools != nullptr && *tools != '\0') ? fs::path(tools) : fs::path();
}

bool IsExecutable(const fs::path& program) {
  std::error_code ec;
  return fs::is_regular_file(program, ec) && ::access(program.c_str(), X_OK) == 0;
}

// ufw counts only when it filters: "ufw status" answers "Status: inactive" with success too.
bool UfwIsActive(const fs::path& ufw) {
  std::string status;
  return IsExecutable(ufw) && Run({ufw.string(), "status"}, &status) &&
         status.rfind("Status: active", 0) == 0;
}

void ApplyToUfw(const fs::path& ufw, const Rule& rule, bool add) {
  std::string proto = Lower(rule.protocol);
  std::string spec = rule.localport;
  for (char& c : spec) {
    if (c == '-') c = ':';
  }
  if (proto == "tcp" || proto == "udp") spec += "/" + proto;
  if (add) {
    Run({ufw.string(), "allow", spec, "comment", rule.name});
  } else {
    Run({ufw.string(), "delete", "allow", spec});
  }
}

// nftables guards input when a table's input chain drops by default: the rule goes first into
// each such chain, so that a closing reject rule cannot shadow it, under a comment naming it, by
// which the delete finds exactly the rules it added.
void ApplyToNftables(const fs::path& nft, const Rule& rule, bool add) {
  if (!IsExecutable(nft) || !nftables::NameFitsComment(rule.name)) return;
  std::string ruleset;
  if (!Run({nft.string(), "-a", "list", "ruleset"}, &ruleset)) return;
  if (add) {
    const std::vector<std::string> words =
        nftables::AcceptRuleWords(rule.protocol, rule.localport, rule.name);
    if (words.empty()) return;
    for (const nftables::Chain& chain : nftables::InputChainsWithDropPolicy(ruleset)) {
      std::vector<std::string> argv = {nft.string(), "insert",    "rule",
                                       chain.family, chain.table, chain.name};
      argv.insert(argv.end(), words.begin(), words.end());
      Run(argv);
    }
  } else {
    for (const nftables::RuleHandle& r : nftables::RulesWithComment(ruleset, rule.name)) {
      Run({nft.string(), "delete", "rule", r.chain.family, r.chain.table, r.chain.name, "handle",
           r.handle});
    }
  }
}

// Opens (or closes again) the port of an inbound allow rule in the machine's active firewall:
// ufw when it is active, otherwise nftables.
void ApplyToSystem(const Rule& rule, bool add) {
  if (Lower(rule.dir) != "in" || Lower(rule.action) != "allow" || !PortSpecIsSafe(rule.localport))
    return;
  const fs::path tools = SystemToolFolder();
  if (tools.empty()) return;
  if (UfwIsActive(tools / "ufw")) {
    ApplyToUfw(tools / "ufw", rule, add);
  } else {
    ApplyToNftables(tools / "nft", rule, add);
  }
}

}  // namespace

std::vector<Rule> LoadRules() {
  RulesLock lock;
  return Read();
}

void AddRule(const Rule& rule) {
  RulesLock lock;
  auto rules = Read();
  rules.push_back(rule);
  Write(rules);
  ApplyToSystem(rule, true);
}

int DeleteRules(const std::string& name) {
  RulesLock lock;
  auto rules = Read();
  std::vector<Rule> kept, gone;
  for (const auto& r : rules) (Lower(r.name) == Lower(name) ? gone : kept).push_back(r);
  if (!gone.empty()) Write(kept);
  for (const auto& r : gone) ApplyToSystem(r, false);
  return static_cast<int>(gone.size());
}

namespace {

using Assignments = std::vector<std::pair<std::string, std::string>>;

// "name=value" arguments; the name compared without regard to case.
bool ParseAssignments(const std::vector<std::string>& args, std::size_t from, Assignments& out) {
  for (std::size_t i = from; i < args.size(); ++i) {
    const auto eq = args[i].find('=');
    if (eq == std::string::npos || eq == 0) return false;
    std::string value = args[i].substr(eq + 1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    out.emplace_back(Lower(args[i].substr(0, eq)), value);
  }
  return true;
}

std::optional<std::string> Get(const Assignments& kv, const std::string& key) {
  for (const auto& [k, value] : kv) {
    if (k == key) return value;
  }
  return std::nullopt;
}

constexpr const char* kNoMatch = "No rules match the specified criteria.\n";
constexpr const char* kInvalidValue = "A specified value is not valid.\n";

int AddRuleCommand(const Assignments& kv, std::string& out) {
  const auto name = Get(kv, "name");
  if (!name || name->empty() || Lower(*name) == "all" || !Get(kv, "dir") || !Get(kv, "action")) {
    out = std::string(kInvalidValue) +
          "\nUsage: add rule name=<string> dir=in|out "
          "action=allow|block|bypass [protocol=TCP|UDP|any] [localport=<port>]\n";
    return 1;
  }
  Rule rule;
  rule.name = *name;
  rule.dir = Lower(*Get(kv, "dir"));
  rule.action = Lower(*Get(kv, "action"));
  if (auto p = Get(kv, "protocol")) rule.protocol = *p;
  if (auto p = Get(kv, "localport")) rule.localport = *p;
  if ((rule.dir != "in" && rule.dir != "out") ||
      (rule.action != "allow" && rule.action != "block" && rule.action != "bypass")) {
    out = kInvalidValue;
    return 1;
  }
  if (rule.localport != "Any" && !PortSpecIsSafe(rule.localport)) {
    out = "A specified port value is not valid.\n";
    return 1;
  }
  AddRule(rule);
  out = "Ok.\n\n";
  return 0;
}

int DeleteRuleCommand(const Assignments& kv, std::string& out) {
  const auto name = Get(kv, "name");
  if (!name) {
    out = kInvalidValue;
    return 1;
  }
  const int n = DeleteRules(*name);
  if (n == 0) {
    out = kNoMatch;
    return 1;
  }
  out = "\nDeleted " + std::to_string(n) + " rule(s).\nOk.\n\n";
  return 0;
}

// One rule as "show rule" lists it.
std::string ShowText(const Rule& r) {
  return "\nRule Name:                            " + r.name +
         "\n----------------------------------------------------------------------" +
         "\nEnabled:                              " + (r.enabled ? "Yes" : "No") +
         "\nDirection:                            " + (r.dir == "in" ? "In" : "Out") +
         "\nLocalPort:                            " + r.localport +
         "\nProtocol:                             " + r.protocol +
         "\nAction:                               " +
         (r.action == "allow"   ? "Allow"
          : r.action == "block" ? "Block"
                                : "Bypass") +
         "\n";
}

int ShowRuleCommand(const Assignments& kv, std::string& out) {
  const auto name = Get(kv, "name");
  const std::string wanted = Lower(name ? *name : "all");
  int shown = 0;
  for (const auto& r : LoadRules()) {
    if (wanted != "all" && Lower(r.name) != wanted) continue;
    out += ShowText(r);
    ++shown;
  }
  if (shown == 0) {
    out = kNoMatch;
    return 1;
  }
  out += "Ok.\n\n";
  return 0;
}

}  // namespace

int RunNetshFirewall(const std::vector<std::string>& args, std::string& out) {
  if (args.size() < 2) {
    out = "The following command was not found: advfirewall firewall.\n";
    return 1;
  }
  const std::string verb = Lower(args[0]);
  if (Lower(args[1]) != "rule") {
    out = "The following command was not found: advfirewall firewall " + args[0] + " " + args[1] +
          ".\n";
    return 1;
  }
  Assignments kv;
  if (!ParseAssignments(args, 2, kv)) {
    out = kInvalidValue;
    return 1;
  }
  if (verb == "add") return AddRuleCommand(kv, out);
  if (verb == "delete") return DeleteRuleCommand(kv, out);
  if (verb == "show") return ShowRuleCommand(kv, out);
  out = "The following command was not found: advfirewall firewall " + args[0] + ".\n";
  return 1;
}

}  // namespace platform::firewall
