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

// The rules are root's (their folder is 0700): whoever cannot use that folder, or make it, is
// told as Windows' tool tells a caller without administrator rights, instead of reading an empty
// list or failing half-way through a write.
bool MayUseRules() {
  // Not made yet: whoever may make it beneath its nearest existing folder. A folder on the way
  // that cannot be looked into counts as refused, not as missing.
  fs::path existing = Folder();
  for (;;) {
    std::error_code ec;
    const fs::file_status status = fs::status(existing, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return false;
    if (fs::exists(status)) break;
    if (!existing.has_parent_path() || existing.parent_path() == existing) return false;
    existing = existing.parent_path();
  }
  if (existing == Folder()) return ::access(existing.c_str(), R_OK | W_OK | X_OK) == 0;
  return ::access(existing.c_str(), W_OK | X_OK) == 0;
}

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
void ApplyToSystem(const Rule& stored, bool add) {
  // Checked again here, whatever the rules file holds (an earlier version wrote what it was
  // given): ufw and nft get only a canonical port list and a name without control characters.
  const std::optional<std::string> ports = CanonicalPorts(stored.localport);
  if (Lower(stored.dir) != "in" || Lower(stored.action) != "allow" || !ports ||
      Lower(*ports) == "any" || !AcceptableRuleName(stored.name)) {
    return;
  }
  Rule rule = stored;
  rule.localport = *ports;
  const fs::path tools = SystemToolFolder();
  if (tools.empty()) return;
  if (UfwIsActive(tools / "ufw")) {
    ApplyToUfw(tools / "ufw", rule, add);
  } else {
    ApplyToNftables(tools / "nft", rule, add);
  }
}

}  // namespace

std::optional<std::string> CanonicalPorts(std::string_view spec) {
  if (Lower(std::string(spec)) == "any") return std::string("Any");
  auto number = [](std::string_view digits) -> std::optional<unsigned> {
    if (digits.empty() || digits.size() > 5 ||
        digits.find_first_not_of("0123456789") != std::string_view::npos) {
      return std::nullopt;
    }
    unsigned value = 0;
    for (const char c : digits) value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return std::nullopt;
    return value;
  };
  std::string out;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = spec.find(',', start);
    const std::string_view item = spec.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    const std::size_t dash = item.find('-');
    const auto low = number(item.substr(0, dash));
    if (!low) return std::nullopt;
    if (!out.empty()) out += ',';
    out += std::to_string(*low);
    if (dash != std::string_view::npos) {
      const auto high = number(item.substr(dash + 1));
      if (!high || *high < *low) return std::nullopt;
      out += '-' + std::to_string(*high);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

bool AcceptableRuleName(std::string_view name) {
  if (name.empty() || Lower(std::string(name)) == "all") return false;
  for (const unsigned char c : name) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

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

// tcp, udp, any, icmpv4, icmpv6 (any case), or a protocol number from 0 to 255.
bool KnownProtocol(const std::string& protocol) {
  const std::string lower = Lower(protocol);
  if (lower == "tcp" || lower == "udp" || lower == "any" || lower == "icmpv4" ||
      lower == "icmpv6") {
    return true;
  }
  if (lower.empty() || lower.size() > 3 ||
      lower.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  return std::stoi(lower) <= 255;
}

constexpr const char* kNoMatch = "No rules match the specified criteria.\n";
constexpr const char* kInvalidValue = "A specified value is not valid.\n";

int AddRuleCommand(const Assignments& kv, std::string& out) {
  const auto name = Get(kv, "name");
  if (!name || !AcceptableRuleName(*name) || !Get(kv, "dir") || !Get(kv, "action")) {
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
  const std::optional<std::string> ports = CanonicalPorts(rule.localport);
  if (!ports) {
    out = "A specified port value is not valid.\n";
    return 1;
  }
  rule.localport = *ports;
  if (!KnownProtocol(rule.protocol)) {
    out = "A specified protocol value is not valid.\n";
    return 1;
  }
  AddRule(rule);
  out = "Ok.\n\n";
  return 0;
}

int DeleteRuleCommand(const Assignments& kv, std::string& out) {
  const auto name = Get(kv, "name");
  // A name with a control character names no rule that may exist.
  if (!name || (!name->empty() && Lower(*name) != "all" && !AcceptableRuleName(*name))) {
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
  if ((verb == "add" || verb == "delete" || verb == "show") && !MayUseRules()) {
    out = "The requested operation requires elevation (Run as administrator).\n\n";
    return 1;
  }
  if (verb == "add") return AddRuleCommand(kv, out);
  if (verb == "delete") return DeleteRuleCommand(kv, out);
  if (verb == "show") return ShowRuleCommand(kv, out);
  out = "The following command was not found: advfirewall firewall " + args[0] + ".\n";
  return 1;
}

}  // namespace platform::firewall
