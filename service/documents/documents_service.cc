/*
 * Builds the store, the recognition pool and the endpoint from the settings and replaces them as
 * one set when the service starts again. One mutex guards the pointers, the sweep flag and the
 * eSCL languages; requests and eSCL jobs copy what they need under it and work after releasing it.
 * The endpoint keeps plain references to the store and the pool, so whoever holds it must hold
 * those two as well.
 */
#include "service/documents/documents_service.h"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>

#include "common/locale_numbers.h"
#include "common/names.h"
#include "common/settings.h"
#include "service/documents/destinations.h"
#include "service/documents/pdf_document.h"
#include "service/documents/text_recognition.h"
#include "service/log.h"

namespace quillet::documents {

namespace {

// A setting that cannot be read, is no whole number or is below 1 gives 24 hours.
int KeepHours() {
  try {
    int value = 0;
    if (TryStrToInt(ReadSetting("DocumentKeepHours"), value) && value >= 1) return value;
  } catch (const std::exception&) {
  }
  return 24;
}

// Empty means eSCL PDFs stay without text. Only exactly "1" turns the text on; a malformed
// language list then becomes "eng".
std::string EsclLanguages() {
  try {
    if (ReadSetting("EsclSearchablePdf") != "1") return {};
    std::string languages = ReadSetting("EsclTextLanguages");
    return IsLanguageList(languages) ? languages : std::string("eng");
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

DocumentsService::DocumentsService(std::filesystem::path program_folder)
    : program_folder_(std::move(program_folder)) {}

DocumentsService::~DocumentsService() { Shutdown(); }

void DocumentsService::Start() {
  // The new pieces are built before the old ones stop, so an exception up to that point leaves the
  // running set in place.
  auto store = std::make_shared<DocumentStore>(program_folder_ / std::string(kDocumentsFolderName),
                                               std::chrono::hours(KeepHours()));
  store->Prepare();
  auto pool = std::make_shared<RecognitionPool>();
  EndpointOptions options;
  options.docroot = program_folder_ / std::string(kDocrootFolderName);
  options.destinations = DestinationsFromSettings();
  options.log = [](const std::string& line) { WriteLog(line); };
  auto endpoint = std::make_shared<DocumentsEndpoint>(*store, *pool, std::move(options));
  const std::string escl_languages = EsclLanguages();
  // Must come before the lock, which Shutdown takes itself, and before sweeper_ is assigned:
  // assigning to a thread that is still joinable ends the process.
  Shutdown();  // a second start replaces the pieces of the first
  std::lock_guard lock(mutex_);
  escl_languages_ = escl_languages;
  store_ = std::move(store);
  pool_ = std::move(pool);
  endpoint_ = std::move(endpoint);
  sweeping_ = true;
  sweeper_ = std::thread([this, store = store_] {
    std::unique_lock lock(mutex_);
    // False means five minutes passed with sweeping_ still set, so it is time to sweep; true means
    // Shutdown cleared the flag. The lock is dropped during the removal so that requests do not
    // wait for it.
    while (!stop_sweeping_.wait_for(lock, std::chrono::minutes(5), [this] { return !sweeping_; })) {
      lock.unlock();
      store->RemoveExpired();
      lock.lock();
    }
  });
}

void DocumentsService::Shutdown() {
  std::shared_ptr<RecognitionPool> pool;
  {
    std::lock_guard lock(mutex_);
    pool = pool_;
    endpoint_.reset();
    sweeping_ = false;
    // The queued eSCL jobs end now, image-only: their clients are not kept waiting for text.
    escl_languages_.clear();
  }
  stop_sweeping_.notify_all();
  // Joined without the lock, because the sweeper needs mutex_ to wake and see the flag.
  if (sweeper_.joinable()) sweeper_.join();
  // Also without the lock: work still queued may call WriteEsclPdf, which takes it.
  if (pool) pool->Shutdown();
}

void DocumentsService::Handle(const platform::http::Request& request,
                              platform::http::Response& response) {
  std::shared_ptr<DocumentStore> store;
  std::shared_ptr<RecognitionPool> pool;
  std::shared_ptr<DocumentsEndpoint> endpoint;
  {
    // Held for the request, so a stop or a new start never takes them away mid-way.
    std::lock_guard lock(mutex_);
    store = store_;
    pool = pool_;
    endpoint = endpoint_;
  }
  if (!endpoint) {
    response.ResponseNo = 503;
    return;
  }
  endpoint->Handle(request, response);
}

}  // namespace quillet::documents

namespace quillet::documents {

bool DocumentsService::RunEsclWork(std::function<void()> work) {
  std::shared_ptr<RecognitionPool> pool;
  {
    std::lock_guard lock(mutex_);
    if (escl_languages_.empty() || !endpoint_) return false;
    pool = pool_;
  }
  return pool->Post(std::move(work));
}

bool DocumentsService::WriteEsclPdf(const std::filesystem::path& jpeg,
                                    const std::filesystem::path& out) {
  std::string languages;
  {
    std::lock_guard lock(mutex_);
    languages = escl_languages_;
  }
  // Shutdown may have cleared the languages after RunEsclWork accepted the job.
  if (languages.empty()) return false;
  // The words go into a file beside the document for the time the PDF takes.
  const std::filesystem::path words = out.string() + ".words";
  WriteFileAtomically(words, FormatPageText(RecognizePage(jpeg, languages)));
  PdfOptions options;
  options.created = std::time(nullptr);
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  try {
    if (fd < 0) throw StorageError("cannot create the PDF", errno == ENOSPC);
    WritePdf(fd, {{jpeg, 0, words}}, options);
    if (::close(fd) != 0) throw StorageError("cannot write the PDF", errno == ENOSPC);
  } catch (...) {
    if (fd >= 0) ::close(fd);
    // The words file goes on failure too, but `out` stays as far as it was written.
    std::error_code ec;
    std::filesystem::remove(words, ec);
    throw;
  }
  std::error_code ec;
  std::filesystem::remove(words, ec);
  return true;
}

}  // namespace quillet::documents
