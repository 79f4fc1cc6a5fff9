#include "service/http_frontend.h"

#include <system_error>
#include <utility>
#include <vector>

#include "common/get_field.h"
#include "platform/sharedfile/shared_file.h"
#include "service/log.h"

namespace quillet {
namespace {

constexpr std::string_view kJsonType = "application/json";

void Reply(platform::http::Response& response, std::string body) {
  response.ContentType = std::string(kJsonType);
  response.ContentText = std::move(body);
}

}  // namespace

HttpFrontEnd::HttpFrontEnd(std::filesystem::path docroot, FrontEndHooks hooks)
    : docroot_(std::move(docroot)),
      docroot_text_(DocrootText(docroot_)),
      files_(docroot_),
      hooks_(std::move(hooks)) {}

void HttpFrontEnd::IdHTTPServer1CommandGet(const platform::http::Request& request,
                                           platform::http::Response& response) {
  if (IsEsclDocument(request.Document)) {
    if (hooks_.escl) {
      hooks_.escl(request, response);
    } else {
      response.ResponseNo = 404;
    }
    return;
  }
  if (hooks_.documents && IsDocumentsDocument(request.Document)) {
    hooks_.documents(request, response);
    return;
  }
  if (request.Method == "DELETE") return;
  if (auto served = ServedFile(request.Document)) {
    response.ContentType = ContentTypeForFile(served->name);
    response.ContentStream = platform::http::Docroot::Share(*served);
    return;
  }
  RunCommand(request, response);
}

bool HttpFrontEnd::AnswersWithoutWaiting(const platform::http::Request& request) {
  // The documents' requests copy files, build PDFs and deliver them: always on the pool.
  if (IsEsclDocument(request.Document) || IsDocumentsDocument(request.Document) ||
      request.Method == "DELETE") {
    return false;
  }
  // A file, or GETPAR; whether the path names a file is seen once the handler runs, and a
  // command other than GETPAR then goes on to the pool (RunOnPool).
  const std::string command = GetField(UpperAscii(request.QueryParams), ';', 1);
  return command != "STARTSCAN" && command != "GETIMAGE" && command != "STARTTRANS";
}

std::optional<platform::http::Docroot::Served> HttpFrontEnd::ServedFile(std::string_view document) {
  const auto relative = ContainedRelativePath(docroot_text_, document);
  if (!relative || relative->ends_with(kUnservedSuffix)) return std::nullopt;
  // A symbolic link on the path is followed only where the file it resolves to lies inside
  // docroot, and that file is the one checked and opened.
  return files_.Open(*relative, [](const std::filesystem::path& name) {
    return name.filename().string().ends_with(kUnservedSuffix);
  });
}

void HttpFrontEnd::RunCommand(const platform::http::Request& request,
                              platform::http::Response& response) {
  const std::string q = UpperAscii(request.QueryParams);
  const std::string command = GetField(q, ';', 1);
  if (!hooks_.server_running || !hooks_.server_running()) {
    Reply(response, std::string(kNotRunningReply));
    return;
  }
  using CommandHook =
      std::function<std::optional<std::string>(const std::string&, const std::string&)>;
  const CommandHook* hook = nullptr;
  if (command == "GETPAR") {
    if (hooks_.build_params_json) Reply(response, hooks_.build_params_json());
    // On the loop the line must not wait for the panel reading the log.
    std::string line = "Getting scanner parameters " + request.RemoteIP;
    if (request.OnEventLoop) {
      // Once the reply is handed to the connection, as the client need not wait for the line.
      response.AfterReply = [line = std::move(line)] { WriteLogWithoutWaiting(line); };
    } else {
      WriteLog(line);
    }
    return;
  }
  // Only GETPAR is answered on the event loop; every other command may wait.
  if (request.OnEventLoop) {
    response.RunOnPool = true;
    return;
  }
  if (command == "STARTSCAN") {
    hook = &hooks_.start_scan;
  } else if (command == "GETIMAGE") {
    hook = &hooks_.get_image;
  } else if (command == "STARTTRANS") {
    hook = &hooks_.start_trans;
  } else {
    WriteLog("Bad params: \"" + q + "\" from: " + request.RemoteIP);
    return;
  }
  if (*hook) {
    if (std::optional<std::string> body = (*hook)(q, request.RemoteIP)) {
      Reply(response, std::move(*body));
    }
  }
}

}  // namespace quillet
