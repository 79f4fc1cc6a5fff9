// The scan page's documents, under /documents on the web port: a page is copied into the store
// the moment it is added to a document; its text is recognised in the background; the PDF is
// built on the service and downloaded from a real address under the document's name, or sent to
// a destination the administrator named. Every document is reached only through its id.
//
//   POST   /documents                          a new document: {"id":"..."}
//   GET    /documents/languages                the recognition languages installed
//   GET    /documents/destinations             the destinations' names (never their secrets)
//   POST   /documents/ID/pages?src=tmp/N.jpg   copies a scanned image in: {"page":"3"}
//   GET    /documents/ID/pages/3.jpg           the page's image
//   DELETE /documents/ID/pages/3.jpg           removes the page; DELETE /documents/ID the document
//   POST   /documents/ID/text?pages=1,2&lang=L asks for the pages' text; GET: how far it is
//   POST   /documents/ID/pdf?pages=1,2:90&...  starts building the PDF: {"job":"J"}
//   GET    /documents/ID/jobs/J                while it runs {"state":"queued"} or "running";
//                                              then the result: {"src":"documents/ID/pdf/T/N"}
//   GET    /documents/ID/pdf/T/N               the PDF, as an attachment under its name N
//   POST   /documents/ID/send?to=K&pages=...   starts building the PDF and delivering it to
//                                              destination K: {"job":"J"}, its result {"sent":K}
//
// Building and delivery run on threads of their own (BuildPool), so a slow archive never holds
// a thread that answers requests: the POST answers at once and the page asks for the result.
//
// pdf and send also take name= (title and file name), lang= (searchable, in these languages) and
// pdfa=1. Replies are JSON (UTF-8); failures carry "error", a code the page turns into words.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/message.h"
#include "service/documents/build_pool.h"
#include "service/documents/document_store.h"
#include "service/documents/documents_request.h"
#include "service/documents/recognition_pool.h"

namespace quillet::documents {

// A built PDF handed to a destination. Returns nothing when delivered, else a text for the
// activity log and the page (never a secret).
struct Delivery {
  std::filesystem::path pdf;
  std::string file_name;  // the document's file name, ".pdf" included
  std::string title;
  int pages = 0;
};
struct Destination {
  std::string name;  // shown on the page ("Send to <name>")
  std::function<std::optional<std::string>(const Delivery&)> deliver;
};

struct EndpointOptions {
  std::filesystem::path docroot;  // where the scans are (tmp/, temp/)
  std::vector<Destination> destinations;
  std::function<void(const std::string&)> log;  // the activity log
  // Threads building PDFs and delivering them, and how many requests may wait for one.
  unsigned build_threads = 2;
  std::size_t max_waiting_builds = 8;
};

class DocumentsEndpoint {
 public:
  DocumentsEndpoint(DocumentStore& store, RecognitionPool& pool, EndpointOptions options);
  ~DocumentsEndpoint();  // waits for the builds and deliveries that run
  void Handle(const platform::http::Request& request, platform::http::Response& response);

 private:
  void AddPage(const std::string& id, const std::string& query, platform::http::Response& r);
  void Text(const std::string& id, const std::string& query, bool request,
            platform::http::Response& r);
  void BuildPdf(const std::string& id, const std::string& query, int destination,
                const std::string& remote_ip, platform::http::Response& r);
  void ServePdf(const std::string& id, const std::string& token, const std::string& file,
                platform::http::Response& r);
  void JobResult(const std::string& id, const std::string& job, platform::http::Response& r);
  // Sets the finished job's reply.
  void Finish(const std::string& job, int status, std::string body);

  DocumentStore& store_;
  RecognitionPool& pool_;
  EndpointOptions options_;
  struct Job {
    std::string document;
    bool running = false, done = false;
    int status = 200;
    std::string body;
    std::chrono::steady_clock::time_point finished;
  };
  std::mutex jobs_mutex_;
  std::map<std::string, Job> jobs_;  // by job id; finished ones stay a while for the page
  BuildPool builds_;                 // last: its threads end before the members they use
};

}  // namespace quillet::documents
