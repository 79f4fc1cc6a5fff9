// The service's HTTP front end on 127.0.0.1 for bench/http_bench: files from DOCROOT, GETPAR
// answered with a reply the size of a real capability report, the activity log in WORKDIR.
//
//   http_bench_server --print-params          prints the GETPAR reply body and exits
//   http_bench_server WORKDIR DOCROOT         serves until SIGINT or SIGTERM; prints the port first
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include "common/program_folder.h"
#include "platform/http/server.h"
#include "service/http_frontend.h"

namespace {

const std::string kParams =
    R"({"res":"1","error":"Complete","description":"Front desk scanner, second floor",)"
    R"("scanner":"Quillet Virtual Scanner","width":"8.5","height":"11.69",)"
    R"("resolutions":["75","100","150","200","240","300","400","600","1200"]})";

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--print-params") {
    std::cout << kParams;
    return 0;
  }
  if (argc != 3) {
    std::cerr << "usage: http_bench_server WORKDIR DOCROOT | --print-params\n";
    return 2;
  }
  quillet::SetProgramFolderForTesting(argv[1]);

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // inherited by every server thread

  quillet::FrontEndHooks hooks;
  hooks.server_running = [] { return true; };
  hooks.build_params_json = [] { return kParams; };
  quillet::HttpFrontEnd front(argv[2], std::move(hooks));

  platform::http::HttpServer server;
  // The service's limits, but for one: wrk's connections all come from 127.0.0.1, and the bench
  // measures the server, not the per-address bound.
  platform::http::ServerLimits limits;
  limits.max_connections_per_address = limits.max_connections;
  server.SetLimits(limits);
  server.AddBinding("127.0.0.1", 0);
  server.OnCommandGet(
      [&front](const platform::http::Request& request, platform::http::Response& response) {
        front.IdHTTPServer1CommandGet(request, response);
      });
  server.AnswersWithoutWaiting(&quillet::HttpFrontEnd::AnswersWithoutWaiting);
  server.SetActive(true);
  std::cout << server.BoundPort() << std::endl;

  int received = 0;
  sigwait(&signals, &received);
  server.SetActive(false);
  return 0;
}
