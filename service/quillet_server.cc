#include "service/quillet_server.h"

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include "common/locale_numbers.h"
#include "common/names.h"
#include "common/program_folder.h"
#include "common/settings.h"
#include "common/web_port.h"
#include "platform/eventlog/eventlog.h"
#include "platform/http/server.h"
#include "platform/machine_root.h"
#include "platform/registry/registry.h"
#include "platform/twain/component.h"
#include "platform/win_error.h"
#include "service/acquisition.h"
#include "service/capability_report.h"
#include "service/documents/documents_service.h"
#include "service/escl/announcement.h"
#include "service/escl/escl_documents.h"
#include "service/escl/escl_endpoint.h"
#include "service/http_frontend.h"
#include "service/image_folders.h"
#include "service/log.h"
#include "service/scan_session.h"

namespace quillet {

namespace {

// Runs `fn` on the main loop's thread and waits for its result (or its exception).
template <typename Fn>
auto OnMainThread(MainLoop& loop, Fn fn) -> std::invoke_result_t<Fn> {
  using Result = std::invoke_result_t<Fn>;
  if (loop.InLoopThread()) return fn();
  auto task = std::make_shared<std::packaged_task<Result()>>(std::move(fn));
  std::future<Result> result = task->get_future();
  loop.Post([task] { (*task)(); });
  return result.get();
}

// The reason behind a fixed activity-log line goes to the event log, where an administrator
// can find out why; the service goes on, so it is a warning.
void ReportReason(const std::string& text) {
  platform::eventlog::Report(platform::eventlog::EntryType::kWarning, kServiceName, text);
}

// A whole-number setting of at least 1; anything else (a missing value included) is `fallback`.
int PositiveSetting(std::string_view name, int fallback) {
  try {
    int value = 0;
    if (TryStrToInt(ReadSetting(name), value) && value >= 1) return value;
  } catch (const std::exception&) {
    // A value of another type: the default, as for one that is missing.
  }
  return fallback;
}

// A hive that does not parse must stop the start-up: reading on would give every setting its
// default (every address, the default port) as if the administrator had set nothing.
void CheckSettingsReadable() {
  namespace reg = platform::registry;
  try {
    reg::Key::Open(kSettingsKeyPath, reg::KEY_READ);
  } catch (const platform::SystemError& e) {
    if (e.code() == platform::ERROR_BADDB || e.code() == platform::ERROR_REGISTRY_CORRUPT) throw;
    // A missing key is no error: every setting has its default.
  }
}

// The AllowedClients setting. A list that does not read stops the start-up: serving everyone
// instead would open the service to exactly the clients the administrator meant to keep out.
platform::http::ClientNetworks ReadAllowedClients() {
  const std::string text = ReadSetting(kValueAllowedClients);
  try {
    return platform::http::ClientNetworks::Parse(text);
  } catch (const std::invalid_argument& e) {
    throw std::runtime_error("The setting " + std::string(kValueAllowedClients) +
                             " does not read as a list of client networks: " + e.what() +
                             ". The service does not start rather than serve every client.");
  }
}

// What start-up learns of TWAIN on the main thread.
struct TwainStartup {
  bool loaded = false;
  std::string library_error;  // why the library did not load
  std::string manager_error;  // why the loaded library's source manager did not open
};

}  // namespace

// The components, in their order of construction; destroyed in reverse on the main thread.
struct TQuilletServer::Components {
  explicit Components(MainLoop& loop)
      : loop(loop),
        twain([&loop](std::function<void()> fn) { loop.Post(std::move(fn)); }),
        capability(twain, state),
        session(loop,
                [this](double scan_id, const ScanRequest& request) {
                  acquisition.StartScan(scan_id, request);
                }),
        acquisition(twain, state, session, folders),
        escl(folders.escl(), EsclHooks()),
        documents(ProgramFolder()),
        frontend(folders.docroot(), Hooks()) {
    session.SetEndAcquisition([this](double scan_id) { acquisition.EndAcquisition(scan_id); });
    // With searchable eSCL PDFs, a glass PDF job's end (its text recognition) runs off the main
    // thread; every other job (JPEG, or a feeder batch, whose PDF carries no text) ends here at
    // once, never behind recognition.
    session.SetExternalScanEnded([this](const ExternalScanEnd& end) {
      if (end.batch || !escl.IsPdfScan(end.scan_id) ||
          !documents.RunEsclWork([this, end] { escl.ScanEnded(end); })) {
        escl.ScanEnded(end);
      }
    });
    session.SetExternalPage(
        [this](double scan_id, const std::string& file) { escl.PageReady(scan_id, file); });
    session.SetBatchEnded([this](BatchEnd how) { escl.FeederBatchEnded(how); });
    acquisition.SetPageFileStarting([this](double scan_id, const std::filesystem::path& jpeg) {
      escl.PageWriting(scan_id, jpeg);
    });
    escl.SetIconFolder(ProgramFolder() / "icons");
    IdHTTPServer1.OnCommandGet(
        [this](const platform::http::Request& request, platform::http::Response& response) {
          frontend.IdHTTPServer1CommandGet(request, response);
        });
    IdHTTPServer1.AnswersWithoutWaiting(&HttpFrontEnd::AnswersWithoutWaiting);
    IdHTTPServer1.SetEventSource(std::string(kServiceName));
    IdHTTPServer1.OnClientRefused([this](const std::string& ip) { LogRefusal(ip); });
    // The same page, commands and eSCL over TLS, when the settings ask for it.
    SecureHTTPServer.OnCommandGet(
        [this](const platform::http::Request& request, platform::http::Response& response) {
          frontend.IdHTTPServer1CommandGet(request, response);
        });
    SecureHTTPServer.AnswersWithoutWaiting(&HttpFrontEnd::AnswersWithoutWaiting);
    SecureHTTPServer.SetEventSource(std::string(kServiceName));
    SecureHTTPServer.OnClientRefused([this](const std::string& ip) { LogRefusal(ip); });
  }

  // One line per refused address a minute, whichever port it knocked on: a client that asks
  // again and again must not fill the log.
  void LogRefusal(const std::string& remote_ip) {
    if (refusal_notices.ShouldLog(remote_ip, platform::http::RefusalNotices::Clock::now())) {
      WriteLog("Refused " + remote_ip + ": not an allowed client");
    }
  }

  FrontEndHooks Hooks() {
    FrontEndHooks hooks;
    hooks.server_running = [this] { return Running(); };
    hooks.build_params_json = [this] { return params_json; };
    hooks.start_scan = [this](const std::string& q, const std::string& ip) {
      return session.CommandStartScan(q, ip);
    };
    hooks.get_image = [this](const std::string& q, const std::string& ip) {
      return session.CommandGetImage(q, ip);
    };
    hooks.start_trans = [this](const std::string& q, const std::string& ip) {
      return session.CommandStartTrans(q, ip);
    };
    hooks.escl = [this](const platform::http::Request& request,
                        platform::http::Response& response) { escl.Handle(request, response); };
    hooks.documents = [this](const platform::http::Request& request,
                             platform::http::Response& response) {
      documents.Handle(request, response);
    };
    return hooks;
  }

  escl::EndpointHooks EsclHooks() {
    escl::EndpointHooks hooks;
    hooks.server_running = [this] { return Running(); };
    hooks.scanner_info = [this] {
      escl::ScannerInfo info;
      info.make_and_model = capability.ProductName();
      info.uuid = service_uuid;
      info.serial_number = service_uuid.substr(0, 8) + service_uuid.substr(9, 4);
      info.max_width = escl::ThreeHundredths(state.PhysicalWidth);
      info.max_height = escl::ThreeHundredths(state.PhysicalHeight);
      info.resolutions = escl::DiscreteResolutions(state.Resolutions, platform::locale::Current());
      info.adf = state.Sources.feeder;
      info.adf_duplex = state.Sources.duplex;
      return info;
    };
    hooks.begin_scan = [this](const ScanRequest& request) {
      return session.BeginExternalScan(request);
    };
    hooks.cancel_scan = [this](double scan_id) { session.CancelExternalScan(scan_id); };
    hooks.busy = [this] { return session.Busy(); };
    hooks.write_pdf = [this](const std::filesystem::path& jpeg, const std::filesystem::path& out) {
      return documents.WriteEsclPdf(jpeg, out);
    };
    return hooks;
  }

  // The running gate, as the front end and eSCL see it. While it is shut because the scanner
  // the settings name was not there, a client's request has it looked for again.
  bool Running() {
    if (state.ServerRunning.load()) return true;
    if (look_again) look_again();
    return false;
  }

  MainLoop& loop;
  std::function<void()> look_again;
  // The scanner start-up did not find, looked for again at most every two seconds.
  std::mutex look_mu;
  std::string wanted_scanner;  // empty: nothing to look for
  bool look_pending = false;
  bool stopped = false;
  std::chrono::steady_clock::time_point last_look{};
  const ImageFolders folders{ProgramFolder()};
  platform::twain::TwainComponent twain;
  // The web server, serving docroot and answering the query commands.
  platform::http::RefusalNotices refusal_notices;
  platform::http::HttpServer IdHTTPServer1;
  // The web server over TLS, on a port of its own; inactive unless TlsPort is set.
  platform::http::HttpServer SecureHTTPServer;
  ServerState state;
  // The GETPAR reply, built from the probe's values as the running gate opens (they do not
  // change while it is open) rather than again for every request.
  std::string params_json;
  CapabilityReport capability;
  ScanSession session;  // owns Timer1 and Timer2
  Acquisition acquisition;
  // One per machine, the same in the capabilities and in the announcement.
  const std::string service_uuid = escl::ServiceUuid(escl::MachineId());
  escl::EsclEndpoint escl;                // the driverless scan clients' endpoint under /eSCL
  documents::DocumentsService documents;  // the scan page's documents under /documents
  HttpFrontEnd frontend;
  // _uscan._tcp while the service runs; its comings and goings go to the event log.
  escl::Announcement announcement{[](const escl::StatusLine& line) {
    platform::eventlog::Report(line.warning ? platform::eventlog::EntryType::kWarning
                                            : platform::eventlog::EntryType::kInformation,
                               kServiceName, line.text);
  }};
  // Removes what an earlier run left in the image folders while the service already answers;
  // joined first when the components go.
  std::jthread leftover_removal;
};

TQuilletServer::TQuilletServer(MainLoop& loop)
    : module_(std::string(kServiceName), std::string(kServiceDisplayName)),
      c_(std::make_unique<Components>(loop)) {
  module_.OnExecute = [this](platform::scm::ServiceModule& sender) { ServiceExecute(sender); };
  module_.OnStop = [this](platform::scm::ServiceModule& sender, bool& stopped) {
    ServiceStop(sender, stopped);
  };
  c_->look_again = [this] { LookAgainForScanner(); };
}

TQuilletServer::~TQuilletServer() {
  // The connection threads call into the front end and the session: stop them before those go.
  try {
    c_->announcement.Stop();
    c_->escl.Shutdown();
    c_->IdHTTPServer1.SetActive(false);
    c_->SecureHTTPServer.SetActive(false);
  } catch (...) {
  }
}

ServerState& TQuilletServer::state() { return c_->state; }

void TQuilletServer::ServiceExecute(platform::scm::ServiceModule& sender) {
  Components& c = *c_;
  // A fresh activity log for this run.
  DeleteLogFile();

  // The scanner and the description: settings are read once per start.
  CheckSettingsReadable();
  const platform::http::ClientNetworks allowed_clients = ReadAllowedClients();
  const std::string scanner = ReadSetting(kValueScanner);
  c.state.ServerDescription = ReadSetting(kValueDescription);
  c.state.Resolutions.clear();

  // Load TWAIN and list its sources. The TWAIN component belongs to the main thread: its calls
  // are posted there and waited for, so every TWAIN call happens on the main thread although
  // start-up runs here.
  const TwainStartup twain = OnMainThread(c.loop, [&c] {
    TwainStartup result;
    if (!c.twain.LoadLibrary()) result.library_error = c.twain.LastError();
    const bool manager_open = c.twain.LoadSourceManager();
    result.loaded = c.twain.LibraryLoaded();
    if (result.loaded && !manager_open) result.manager_error = c.twain.LastError();
    return result;
  });
  const std::vector<std::string> names = OnMainThread(c.loop, [&c] {
    std::vector<std::string> product_names;
    const int count = c.twain.SourceCount();
    for (int i = 0; i < count; ++i) {
      auto* source = c.twain.Source(i);
      product_names.push_back(source != nullptr ? source->ProductName() : std::string());
    }
    return product_names;
  });
  if (!twain.loaded) {
    WriteLog("TWAIN is not installed!");
    ReportReason("TWAIN is not installed: " + twain.library_error);
  }
  if (!twain.manager_error.empty()) {
    ReportReason("The TWAIN source manager could not be opened: " + twain.manager_error);
  }
  if (names.empty()) WriteLog("No TWAIN source!");

  c.state.ScannerIndex = -1;
  WriteLog("Looking for: [" + scanner + "]");
  for (int i = 0; i < static_cast<int>(names.size()); ++i) {
    WriteLog("Found source " + std::to_string(i) + ": [" + names[i] + "]");
    // Whole and case-sensitive; the last match wins.
    if (names[i] == scanner) c.state.ScannerIndex = i;
  }
  // Say which scanner was chosen, or that none was.
  if (c.state.ScannerIndex == -1) {
    WriteLog("Select a scanner!!");
  } else {
    WriteLog(names[c.state.ScannerIndex]);
  }

  // Probe the scanner's size and resolutions; the probe talks to the source, so it runs on the
  // main thread too.
  OnMainThread(c.loop, [&c] {
    c.capability.ProbeScanner();
    c.capability.ProbeSources();
  });

  // No scan is in progress at start.
  c.session.ClearBusy();

  // The folders scans are written to, emptied of what an earlier run left: the leftover
  // images go on a thread of their own, while the service already answers.
  c.leftover_removal =
      std::jthread([leftovers = c.folders.PrepareAtStart()] { RemoveFiles(leftovers); });
  c.session.SetImageKeep(std::chrono::minutes(PositiveSetting(kValueImageKeepMinutes, 10)));
  const std::chrono::seconds scan_timeout(PositiveSetting(kValueScanTimeoutSeconds, 300));
  c.session.SetScanTimeout(scan_timeout);
  c.acquisition.SetReadStallLimit(scan_timeout);

  c.documents.Start();

  // Start the web server on the WebPort setting, 8001 when it is empty.
  std::string port_text = ReadSetting(kValueWebPort);
  if (port_text.empty()) port_text = std::string(kDefaultWebPort);
  if (!allowed_clients.Everyone()) WriteLog("Allowed clients: " + allowed_clients.Text());
  c.IdHTTPServer1.SetClientNetworks(allowed_clients);
  c.SecureHTTPServer.SetClientNetworks(allowed_clients);
  StartWebServer(port_text);
  StartSecureWebServer();

  // A scanner the settings name that is not there now (switched off, unplugged) is looked for
  // again when a client asks; the gate opens once it is found.
  {
    std::lock_guard lock(c.look_mu);
    c.stopped = false;
    c.wanted_scanner =
        c.state.ScannerIndex < 0 && !scanner.empty() && !c.state.ServerDescription.empty()
            ? scanner
            : std::string();
  }
  // Open the running gate (it stays shut without a description or a scanner), whatever became
  // of the web server.
  SetServerRunning(true);
  if (c.state.ServerRunning && c.IdHTTPServer1.Active()) Announce();

  // The service loop; a stop request runs ServiceStop in ProcessRequests.
  while (!sender.Terminated()) {
    sender.ProcessRequests(false);
    // The requests are taken without waiting for them; resting between rounds keeps the thread
    // idle while a control is still acted on within half a second.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

void TQuilletServer::StartWebServer(const std::string& port_text) {
  auto& server = c_->IdHTTPServer1;
  try {
    server.SetActive(false);
    server.ClearBindings();
    std::uint16_t port = 0;
    if (!WebPortFromText(port_text, port)) {
      throw std::invalid_argument("the WebPort setting \"" + port_text +
                                  "\" is not a decimal port number from 1 to 65535");
    }
    server.AddBinding("0.0.0.0", port);
    server.SetActive(true);
    WriteLog("Web server started on port " + port_text);
  } catch (const std::exception& e) {
    WriteLog("Web server could not start - port already in use or invalid WebPort");
    ReportReason("Web server could not start on port " + port_text + ": " + e.what());
  }
}

void TQuilletServer::StartSecureWebServer() {
  auto& server = c_->SecureHTTPServer;
  server.SetActive(false);
  const std::string port_text = ReadSetting(kValueTlsPort);
  if (port_text.empty()) return;  // no TLS: nothing changes
  try {
    std::uint16_t port = 0;
    if (!WebPortFromText(port_text, port)) {
      throw std::invalid_argument("the TlsPort setting \"" + port_text +
                                  "\" is not a decimal port number from 1 to 65535");
    }
    const std::filesystem::path own = platform::MachineRoot() / "tls";
    platform::http::TlsFiles files;
    files.certificate = ReadSetting(kValueTlsCertificate);
    files.key = ReadSetting(kValueTlsKey);
    if (files.certificate.empty()) files.certificate = (own / "quillet.crt").string();
    if (files.key.empty()) files.key = (own / "quillet.key").string();
    server.SetTls(files);
    server.ClearBindings();
    server.AddBinding("0.0.0.0", port);
    server.SetActive(true);
    WriteLog("Secure web server started on port " + port_text);
  } catch (const std::exception& e) {
    WriteLog("Secure web server could not start - see the event log");
    ReportReason("The secure web server (TLS) could not start on port " + port_text + ": " +
                 e.what());
  }
}

void TQuilletServer::Announce() {
  Components& c = *c_;
  escl::AnnouncedService service;
  service.description = c.state.ServerDescription;
  service.product = c.capability.ProductName();
  service.name = service.description + " (" + service.product + ")";
  service.port = c.IdHTTPServer1.BoundPort();
  service.tls_port = c.SecureHTTPServer.BoundPort();
  service.uuid = c.service_uuid;
  service.adf = c.state.Sources.feeder;
  service.duplex = c.state.Sources.duplex;
  service.icon_path = escl::IconPath(escl::kAnnouncedIconSize);
  std::string error;
  // Best effort: scan apps can still be pointed at the address by hand.
  if (!c.announcement.Start(service, error)) {
    ReportReason(
        "The service could not announce itself for driverless scanning (_uscan._tcp "
        "through Avahi): " +
        error + ". Scan apps find it only by its address.");
  }
}

void TQuilletServer::LookAgainForScanner() {
  Components& c = *c_;
  {
    std::lock_guard lock(c.look_mu);
    if (c.wanted_scanner.empty() || c.look_pending || c.stopped) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - c.last_look < std::chrono::seconds(2)) return;
    c.last_look = now;
    c.look_pending = true;
  }
  c.loop.Post([this] { FindScannerAgain(); });
}

void TQuilletServer::FindScannerAgain() {
  Components& c = *c_;
  std::string wanted;
  {
    std::lock_guard lock(c.look_mu);
    wanted = c.wanted_scanner;
  }
  // The sources are read once per opening of the manager: a scanner that came since is seen in
  // a fresh one. Nothing scans meanwhile, since the gate is shut.
  c.twain.UnloadSourceManager();
  if (!c.twain.LibraryLoaded()) c.twain.LoadLibrary();
  c.twain.LoadSourceManager();
  int index = -1;
  const int count = c.twain.SourceCount();
  for (int i = 0; i < count; ++i) {
    platform::twain::TwainSource* source = c.twain.Source(i);
    if (source != nullptr && source->ProductName() == wanted) index = i;
  }
  {
    std::lock_guard lock(c.look_mu);
    c.look_pending = false;
    if (index < 0 || c.stopped || wanted.empty() || wanted != c.wanted_scanner) return;
    c.wanted_scanner.clear();
    // Written before the gate opens; requests read them only once it is open.
    c.state.ScannerIndex = index;
    c.state.Resolutions.clear();
    c.state.PhysicalWidth = c.state.PhysicalHeight = 0;
    c.capability.ProbeScanner();
    c.capability.ProbeSources();
    WriteLog("Found source " + std::to_string(index) + ": [" + wanted + "]");
    WriteLog(wanted);
    SetServerRunning(true);
  }
  if (c.state.ServerRunning && c.IdHTTPServer1.Active()) Announce();
}

void TQuilletServer::ServiceStop(platform::scm::ServiceModule& sender, bool& stopped) {
  {
    std::lock_guard lock(c_->look_mu);
    c_->stopped = true;
  }
  c_->announcement.Stop();
  // Text recognition in progress finishes its page; queued pages are asked for again. eSCL jobs
  // queued for their text end first, image-only, so that a client waiting gets its document.
  c_->documents.Shutdown();
  // An eSCL client waiting for its document is answered now, so that the server can stop.
  c_->escl.Shutdown();
  c_->IdHTTPServer1.SetActive(false);
  c_->SecureHTTPServer.SetActive(false);
  SetServerRunning(false);
  // A grace period before the stop completes: the main thread goes on running, so a scan it is
  // finishing (transfer, encoding) ends before the process does; the stop-pending report's wait
  // hint covers it.
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  stopped = true;
}

void TQuilletServer::SetServerRunning(bool running) {
  ServerState& state = c_->state;
  if (state.ServerDescription.empty()) {
    WriteLog("Please enter the Server description!!");
    return;
  }
  if (state.ScannerIndex < 0) {
    WriteLog("Select a scanner!!");
    return;
  }
  // Written before the gate opens: a request reads it only once it sees the gate open.
  if (running && !state.ServerRunning) c_->params_json = c_->capability.BuildParamsJson();
  state.ServerRunning = running;
  if (running) {
    WriteLog("Server started");
  } else {
    WriteLog("Server stopped");
    c_->session.ClearBusy();
  }
}

}  // namespace quillet
