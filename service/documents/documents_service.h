// The documents of the scan page as one piece of the service: the store under the program
// folder, the recognition pool and the endpoint, with the settings they take from the key:
//   DocumentKeepHours   how long a document stays after its last use (default 24), whole hours
//   EsclSearchablePdf   "1": eSCL PDF jobs carry their recognised text (off by default: it costs
//                       a second or more per page)
//   EsclTextLanguages   the languages of that text, e.g. "eng+deu" (default "eng")
//   and the destinations (destinations.h).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/http/message.h"
#include "service/documents/document_store.h"
#include "service/documents/documents_endpoint.h"
#include "service/documents/recognition_pool.h"

namespace quillet::documents {

inline constexpr std::string_view kDocumentsFolderName = "documents";

class DocumentsService {
 public:
  DocumentsService(std::filesystem::path program_folder);
  ~DocumentsService();

  // At each service start, before the web server: reads the settings, removes the documents
  // whose time is up, starts the recognition threads.
  void Start();
  // Ends the recognition threads; requests are answered "unavailable" until the next Start.
  // eSCL work still queued is run at once, its PDF without text, so that its job ends.
  void Shutdown();

  void Handle(const platform::http::Request& request, platform::http::Response& response);

  // eSCL PDF jobs. With searchable PDFs on, RunEsclWork runs `work` (the end of a PDF job's scan)
  // on the recognition threads and returns true, and WriteEsclPdf writes the searchable PDF of
  // the job's JPEG into `out`; with them off (or the service stopping) both return false and do
  // nothing. Other jobs have no use for the recognition threads and are not given to them.
  bool RunEsclWork(std::function<void()> work);
  bool WriteEsclPdf(const std::filesystem::path& jpeg, const std::filesystem::path& out);

 private:
  std::filesystem::path program_folder_;
  std::mutex mutex_;  // the pieces below, replaced at Start
  std::shared_ptr<DocumentStore> store_;
  std::shared_ptr<RecognitionPool> pool_;
  std::shared_ptr<DocumentsEndpoint> endpoint_;
  // Removes the documents whose time is up every few minutes, whether or not anyone asks for
  // anything: a document must not outlive its retention on an idle service.
  std::thread sweeper_;
  std::condition_variable stop_sweeping_;
  bool sweeping_ = false;
  std::string escl_languages_;  // empty: eSCL PDFs without text
};

}  // namespace quillet::documents
