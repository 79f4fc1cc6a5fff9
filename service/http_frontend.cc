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
    : docroot_(std::move(docroot)), hooks_(std::move(hooks)) {}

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
  if (const auto path = ServedFile(request.Document)) {
    response.ContentType = ContentTypeForFile(*path);
    response.ContentStream = std::make_unique<platform::sharedfile::SharedFile>(
        platform::sharedfile::SharedFile::OpenReadDenyWrite(*path));
    return;
  }
  RunCommand(request, response);
}

bool HttpFrontEnd::AnswersWithoutWaiting(const platform::http::Request& request) {
  if (IsEsclDocument(request.Document) || IsDocumentsDocument(request.Document) ||
      request.Method == "DELETE") {
    return false;
  }
  return GetField(UpperAscii(request.QueryParams), ';', 1) == "GETPAR";
}

std::optional<std::filesystem::path> HttpFrontEnd::ServedFile(std::string_view document) const {
  const auto path = ContainedFilePath(docroot_, document);
  if (!path || path->filename().string().ends_with(kUnservedSuffix)) return std::nullopt;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(*path, ec)) return std::nullopt;
  // The path is inside docroot as written; a symbolic link on it may still lead out. Followed
  // only where the file it resolves to lies inside docroot (itself resolved the same way), and
  // that resolved file is what is opened.
  const std::filesystem::path real = std::filesystem::canonical(*path, ec);
  if (ec) return std::nullopt;
  const std::filesystem::path root = std::filesystem::canonical(docroot_, ec);
  if (ec) return std::nullopt;
  auto r = root.begin();
  auto f = real.begin();
  for (; r != root.end(); ++r, ++f) {
    if (f == real.end() || *f != *r) return std::nullopt;
  }
  if (f == real.end()) return std::nullopt;
  if (real.filename().string().ends_with(kUnservedSuffix)) return std::nullopt;
  return real;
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
    WriteLog("Getting scanner parameters " + request.RemoteIP);
    return;
  } else if (command == "STARTSCAN") {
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
