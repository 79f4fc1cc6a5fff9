#include "service/documents/documents_service.h"

#include "common/locale_numbers.h"
#include "common/names.h"
#include "common/settings.h"
#include "service/documents/destinations.h"
#include "service/log.h"

namespace quillet::documents {

namespace {

int KeepHours() {
  try {
    int value = 0;
    if (TryStrToInt(ReadSetting("DocumentKeepHours"), value) && value >= 1) return value;
  } catch (const std::exception&) {
  }
  return 24;
}

}  // namespace

DocumentsService::DocumentsService(std::filesystem::path program_folder)
    : program_folder_(std::move(program_folder)) {}

DocumentsService::~DocumentsService() { Shutdown(); }

void DocumentsService::Start() {
  auto store = std::make_shared<DocumentStore>(program_folder_ / std::string(kDocumentsFolderName),
                                               std::chrono::hours(KeepHours()));
  store->Prepare();
  auto pool = std::make_shared<RecognitionPool>();
  EndpointOptions options;
  options.docroot = program_folder_ / std::string(kDocrootFolderName);
  options.destinations = DestinationsFromSettings();
  options.log = [](const std::string& line) { WriteLog(line); };
  auto endpoint = std::make_shared<DocumentsEndpoint>(*store, *pool, std::move(options));
  std::lock_guard lock(mutex_);
  store_ = std::move(store);
  pool_ = std::move(pool);
  endpoint_ = std::move(endpoint);
  last_sweep_ = std::chrono::steady_clock::now();
}

void DocumentsService::Shutdown() {
  std::shared_ptr<RecognitionPool> pool;
  {
    std::lock_guard lock(mutex_);
    pool = pool_;
    endpoint_.reset();
  }
  if (pool) pool->Shutdown();
}

void DocumentsService::Handle(const platform::http::Request& request,
                              platform::http::Response& response) {
  std::shared_ptr<DocumentStore> store;
  std::shared_ptr<RecognitionPool> pool;
  std::shared_ptr<DocumentsEndpoint> endpoint;
  bool sweep = false;
  {
    std::lock_guard lock(mutex_);
    store = store_;
    pool = pool_;
    endpoint = endpoint_;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_sweep_ > std::chrono::minutes(10)) {
      last_sweep_ = now;
      sweep = true;
    }
  }
  if (!endpoint) {
    response.ResponseNo = 503;
    return;
  }
  if (sweep) store->RemoveExpired();
  endpoint->Handle(request, response);
}

}  // namespace quillet::documents
