// The front end hands /documents and everything below it, whatever the method, to the documents
// hook; every other path, and /documents itself without the hook, is answered as before.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "service/http_frontend.h"

namespace quillet {
namespace {

TEST(DocumentsRoutingTest, OnlyDocumentsPathsReachTheHook) {
  const std::filesystem::path docroot =
      std::filesystem::temp_directory_path() / ("quillet-routing-" + std::to_string(getpid()));
  std::filesystem::create_directories(docroot);
  std::ofstream(docroot / "index.html") << "page";
  std::string reached;
  FrontEndHooks hooks;
  hooks.server_running = [] { return true; };
  hooks.build_params_json = [] { return std::string("{\"res\":\"1\"}"); };
  hooks.documents = [&](const platform::http::Request& r, platform::http::Response&) {
    reached = r.Method + " " + r.Document;
  };
  HttpFrontEnd with(docroot, hooks);
  hooks.documents = nullptr;
  HttpFrontEnd without(docroot, hooks);
  struct Case {
    const char* method;
    const char* document;
    bool reaches;
  } cases[] = {{"POST", "/documents", true},        {"GET", "/documents/0123/pages/1.jpg", true},
               {"DELETE", "/documents/0123", true}, {"HEAD", "/documents/languages", true},
               {"GET", "/documentsx", false},       {"GET", "/Documents/x", false},
               {"GET", "/index.html", false},       {"DELETE", "/x", false}};
  for (const Case& c : cases) {
    platform::http::Request request;
    request.Method = c.method;
    request.Document = c.document;
    request.QueryParams = "GETPAR";
    request.RemoteIP = "127.0.0.1";
    platform::http::Response response;
    reached.clear();
    with.IdHTTPServer1CommandGet(request, response);
    EXPECT_EQ(!reached.empty(), c.reaches) << c.method << " " << c.document;
    EXPECT_FALSE(HttpFrontEnd::AnswersWithoutWaiting(request) && c.reaches) << c.document;
    // Without the hook the path names no file: the query is a command, as it always was.
    platform::http::Response plain;
    without.IdHTTPServer1CommandGet(request, plain);
    if (std::string(c.method) != "DELETE" && std::string(c.document).starts_with("/documents")) {
      EXPECT_EQ(plain.ContentText.value_or(""), "{\"res\":\"1\"}") << c.document;
    }
  }
  std::filesystem::remove_all(docroot);
}

}  // namespace
}  // namespace quillet
