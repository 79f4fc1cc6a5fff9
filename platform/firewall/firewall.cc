#include "platform/firewall/firewall.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/machine_root.h"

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
    fs::create_directories(Folder());
    fd_ = ::open((Folder() / "rules.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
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

// Runs a program with an argument vector and waits; false when it cannot run or fails.
bool Run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool PortSpecIsSafe(const std::string& port) {
  if (port.empty()) return false;
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c)) && c != ',' && c != '-') return false;
  }
  return true;
}

// Applies an inbound TCP/UDP allow rule to ufw when ufw is installed and active.
void ApplyToSystem(const Rule& rule, bool add) {
  if (Lower(rule.dir) != "in" || Lower(rule.action) != "allow" || !PortSpecIsSafe(rule.localport))
    return;
  if (!fs::exists("/usr/sbin/ufw") || !Run({"/usr/sbin/ufw", "status"})) return;
  std::string proto = Lower(rule.protocol);
  std::string spec = rule.localport;
  for (char& c : spec) {
    if (c == '-') c = ':';
  }
  if (proto == "tcp" || proto == "udp") spec += "/" + proto;
  if (add) {
    Run({"/usr/sbin/ufw", "allow", spec, "comment", rule.name});
  } else {
    Run({"/usr/sbin/ufw", "delete", "allow", spec});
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

// "name=value" arguments; the name compared without regard to case.
bool ParseAssignments(const std::vector<std::string>& args, std::size_t from,
                      std::vector<std::pair<std::string, std::string>>& out) {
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

constexpr const char* kNoMatch = "No rules match the specified criteria.\n";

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
  std::vector<std::pair<std::string, std::string>> kv;
  if (!ParseAssignments(args, 2, kv)) {
    out = "A specified value is not valid.\n";
    return 1;
  }
  auto get = [&kv](const std::string& k) -> std::optional<std::string> {
    for (const auto& [key, value] : kv) {
      if (key == k) return value;
    }
    return std::nullopt;
  };
  const auto name = get("name");
  if (verb == "add") {
    if (!name || name->empty() || Lower(*name) == "all" || !get("dir") || !get("action")) {
      out =
          "A specified value is not valid.\n\nUsage: add rule name=<string> dir=in|out "
          "action=allow|block|bypass [protocol=TCP|UDP|any] [localport=<port>]\n";
      return 1;
    }
    Rule rule;
    rule.name = *name;
    rule.dir = Lower(*get("dir"));
    rule.action = Lower(*get("action"));
    if (auto p = get("protocol")) rule.protocol = *p;
    if (auto p = get("localport")) rule.localport = *p;
    if ((rule.dir != "in" && rule.dir != "out") ||
        (rule.action != "allow" && rule.action != "block" && rule.action != "bypass")) {
      out = "A specified value is not valid.\n";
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
  if (verb == "delete") {
    if (!name) {
      out = "A specified value is not valid.\n";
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
  if (verb == "show") {
    const std::string wanted = name ? *name : "all";
    int shown = 0;
    for (const auto& r : LoadRules()) {
      if (Lower(wanted) != "all" && Lower(r.name) != Lower(wanted)) continue;
      out += "\nRule Name:                            " + r.name +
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
      ++shown;
    }
    if (shown == 0) {
      out = kNoMatch;
      return 1;
    }
    out += "Ok.\n\n";
    return 0;
  }
  out = "The following command was not found: advfirewall firewall " + args[0] + ".\n";
  return 1;
}

}  // namespace platform::firewall
