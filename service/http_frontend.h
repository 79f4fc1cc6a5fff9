// The service's request handler: files from docroot, otherwise a query command. The decisions it
// takes are the pure functions of http_routing.h; this adds the disk, the gate and the hooks.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/docroot.h"
#include "platform/http/message.h"
#include "service/http_routing.h"

namespace quillet {

struct FrontEndHooks {
  std::function<bool()> server_running;
  std::function<std::string()> build_params_json;
  // Each gets Q (the upper-cased query) and RemoteIP; returns a JSON body or nothing (empty reply).
  std::function<std::optional<std::string>(const std::string&, const std::string&)> start_scan,
      get_image, start_trans;
  // Every request under /eSCL, whatever its method; nothing set: 404.
  std::function<void(const platform::http::Request&, platform::http::Response&)> escl;
  // Every request under /documents, whatever its method; nothing set: read as any other path.
  std::function<void(const platform::http::Request&, platform::http::Response&)> documents;
};

class HttpFrontEnd {
 public:
  HttpFrontEnd(std::filesystem::path docroot, FrontEndHooks hooks);

  // IdHTTPServer1's handler of every GET, POST, HEAD and DELETE request. Requests under /eSCL go
  // to the eSCL endpoint; a DELETE elsewhere gets the empty reply, as every other method does.
  // Runs on the connection's thread; keeps no state between requests. An error opening an
  // existing file escapes to the server, which answers 500.
  void IdHTTPServer1CommandGet(const platform::http::Request& request,
                               platform::http::Response& response);

  // Whether IdHTTPServer1CommandGet answers the request without waiting on the scan session or
  // the main loop: files and GETPAR (its reply is built from what the service already holds), as
  // opposed to the other commands and the eSCL endpoint. The server answers these on the thread
  // that read them.
  static bool AnswersWithoutWaiting(const platform::http::Request& request);

 private:
  // The file a Document is answered with: inside docroot once "." and ".." are applied and once
  // symbolic links are resolved, a regular file, and not one still being written.
  std::optional<platform::http::Docroot::Served> ServedFile(std::string_view document);
  void RunCommand(const platform::http::Request& request, platform::http::Response& response);

  std::filesystem::path docroot_;
  const std::string docroot_text_;  // see DocrootText
  platform::http::Docroot files_;   // docroot, resolved once
  FrontEndHooks hooks_;
};

}  // namespace quillet
