/*
 * Answers the page's requests about documents by splitting the address into segments and choosing
 * on their number, their words and the method. Pages and recognition states are handled within the
 * request through store_ and pool_. A PDF takes longer, so BuildPdf checks the input, posts the
 * work to builds_ and replies with a job token; the client then asks JobResult until the outcome
 * is there. Request threads and build threads meet in jobs_, which is touched only under
 * jobs_mutex_. A finished PDF is either fetched through ServePdf or handed to one of the
 * configured destinations.
 */
#include "service/documents/documents_endpoint.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <system_error>

#include "platform/sharedfile/shared_file.h"
#include "service/documents/pdf_document.h"
#include "service/documents/text_recognition.h"

namespace quillet::documents {
namespace fs = std::filesystem;
using platform::http::Request;
using platform::http::Response;

namespace {

// The body must be finished JSON: callers put text through JsonString themselves.
void Json(Response& r, int status, std::string body) {
  r.ResponseNo = status == 200 ? 0 : status;
  r.ContentType = "application/json; charset=utf-8";
  r.ContentText = std::move(body);
}
// `extra` is inserted as it stands before the closing brace, so it must begin with a comma:
// ",\"max\":20" gives {"error":"too-many-documents","max":20}.
void Error(Response& r, int status, std::string_view code, std::string extra = {}) {
  Json(r, status, "{\"error\":" + JsonString(code) + extra + "}");
}

// "documents/ab/pages" gives three segments. A slash at the end adds none, so "documents/" counts
// as one, while a doubled slash gives an empty segment.
std::vector<std::string> Segments(std::string_view path) {
  std::vector<std::string> out;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    out.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// "3.jpg" as 3; 0 for anything else.
int PageNumber(const std::string& name, std::string_view ext) {
  // Needs one to six digits before the extension, which keeps stoi within an int.
  if (!name.ends_with(ext) || name.size() == ext.size() || name.size() > ext.size() + 6) return 0;
  const std::string digits = name.substr(0, name.size() - ext.size());
  // A leading zero is refused, so "03.jpg" is no second address for page 3, and a result of 0 can
  // only mean that this is no page.
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      digits[0] == '0') {
    return 0;
  }
  return std::stoi(digits);
}

// A scan's image as the GETIMAGE reply names it: "tmp/<name>.jpg" or "temp/<name>.jpg".
std::optional<fs::path> ScanImage(const fs::path& docroot, const std::string& src) {
  const std::size_t slash = src.find('/');
  if (slash == std::string::npos) return std::nullopt;
  const std::string folder = src.substr(0, slash), name = src.substr(slash + 1);
  // The name must be a single plain component: "tmp/../x.jpg" leaves "../x.jpg" as the name and
  // fails on its first dot and its slash. The explicit length 3 is needed because the NUL would
  // otherwise end the set of characters early.
  if ((folder != "tmp" && folder != "temp") || name.size() < 5 || !name.ends_with(".jpg") ||
      name[0] == '.' || name.find_first_of(std::string("/\\\0", 3)) != std::string::npos) {
    return std::nullopt;
  }
  return docroot / folder / name;
}

// 16 hex digits (64 bits), the length ServePdf checks for. Used both for job keys and in the names
// of built files.
std::string Token() { return NewDocumentId().substr(0, 16); }

// Built PDFs stay a while for their download, not for the document's whole life.
void RemoveOldBuilds(const fs::path& folder) {
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    // Pages, the owner file and the page counter lack this prefix, and so does a build still being
    // written, whose hidden name starts with a dot.
    if (!name.starts_with("pdf-")) continue;
    std::error_code e;
    // The sweep runs only when the same document builds its next PDF, so a file can outlast the
    // hour until then.
    if (now - fs::last_write_time(entry.path(), e) > std::chrono::hours(1)) {
      fs::remove(entry.path(), e);
    }
  }
}

// Works byte by byte, so a UTF-8 "é" (C3 A9) becomes "%C3%A9". The unsigned type matters: a
// negative char would index outside kHex.
std::string PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

// builds_ is set up from the member options_, since the parameter has been moved from by then;
// options_ must therefore stay declared before builds_.
DocumentsEndpoint::DocumentsEndpoint(DocumentStore& store, RecognitionPool& pool,
                                     EndpointOptions options)
    : store_(store),
      pool_(pool),
      options_(std::move(options)),
      builds_(options_.build_threads, options_.max_waiting_builds) {}

// Posted work holds `this` and uses jobs_, jobs_mutex_ and options_, so the builds are shut down
// before any member is destroyed.
DocumentsEndpoint::~DocumentsEndpoint() { builds_.Shutdown(); }

void DocumentsEndpoint::Handle(const Request& request, Response& response) {
  // The leading slash is dropped, so s[0] is the common prefix, s[1] the document's id or a fixed
  // word, and s[2] what is wanted of the document.
  const std::vector<std::string> s = Segments(std::string_view(request.Document).substr(1));
  const std::string& method = request.Method;
  const bool get = method == "GET" || method == "HEAD";
  const std::string& query = request.QueryParams;
  try {
    if (s.size() == 1) {
      if (method != "POST") return Error(response, 400, "method");
      // Expired documents go first, so that they do not count against the client's limit in
      // Create.
      store_.RemoveExpired();
      const auto id = store_.Create(request.RemoteIP);
      if (!id) {
        return Error(response, 429, "too-many-documents",
                     ",\"max\":" + std::to_string(kMaxDocumentsPerClient));
      }
      return Json(response, 200, "{\"id\":" + JsonString(*id) + "}");
    }
    // The fixed words are tried before s[1] is taken for an id. They cannot hide a document, as
    // neither is 32 hex digits.
    if (s.size() == 2 && s[1] == "languages" && get) {
      std::string list;
      for (const std::string& l : InstalledLanguages())
        list += (list.empty() ? "" : ",") + JsonString(l);
      return Json(response, 200, "{\"languages\":[" + list + "]}");
    }
    if (s.size() == 2 && s[1] == "destinations" && get) {
      std::string list;
      for (const Destination& d : options_.destinations) {
        list += (list.empty() ? "" : ",") + JsonString(d.name);
      }
      return Json(response, 200, "{\"destinations\":[" + list + "]}");
    }
    const std::string& id = s[1];
    // Unknown and malformed ids look the same: nothing tells whether a document exists.
    if (!store_.Use(id)) return Error(response, 404, "no-document");
    if (s.size() == 2) {
      if (method != "DELETE") return Error(response, 400, "method");
      store_.Remove(id);
      return Json(response, 200, "{}");
    }
    const std::string& what = s[2];
    if (what == "pages" && s.size() == 3 && method == "POST") return AddPage(id, query, response);
    if (what == "pages" && s.size() == 4) {
      const int n = PageNumber(s[3], ".jpg");
      // n is 0 for a name that is no page number, which then gets the same reply as a page that is
      // gone.
      const auto page = n ? store_.Page(id, n) : std::nullopt;
      if (!page) return Error(response, 404, "no-page");
      if (method == "DELETE") {
        store_.RemovePage(id, n);
        return Json(response, 200, "{}");
      }
      if (!get) return Error(response, 400, "method");
      response.ContentType = "image/jpeg";
      // A day in the browser's cache does no harm, because the store never gives a removed page's
      // number to another image.
      response.CustomHeaders.emplace_back("Cache-Control", "private, max-age=86400");
      response.ContentStream = std::make_unique<platform::sharedfile::SharedFile>(
          platform::sharedfile::SharedFile::OpenReadDenyWrite(*page));
      return;
    }
    // POST asks for recognition and reports the states; other methods only report them.
    if (what == "text" && s.size() == 3) return Text(id, query, method == "POST", response);
    if (what == "pdf" && s.size() == 3 && method == "POST") {
      // -1 stands for no destination: the PDF is kept for download.
      return BuildPdf(id, query, -1, request.RemoteIP, response);
    }
    if (what == "pdf" && s.size() == 5 && get) return ServePdf(id, s[3], s[4], response);
    if (what == "jobs" && s.size() == 4 && get) return JobResult(id, s[3], response);
    if (what == "send" && s.size() == 3 && method == "POST") {
      const std::string to = QueryValue(query, "to");
      int k = -1;
      // A single digit, the position in the list that the "destinations" request returns, so ten
      // entries can be addressed at most. An empty or longer value leaves k at -1 and is refused.
      if (to.size() == 1 && to[0] >= '0' && to[0] <= '9') k = to[0] - '0';
      if (k < 0 || k >= static_cast<int>(options_.destinations.size())) {
        return Error(response, 400, "no-destination");
      }
      return BuildPdf(id, query, k, request.RemoteIP, response);
    }
    return Error(response, 404, "no-such-request");
  } catch (const StorageError& e) {
    // Covers only what fails within the request; the work posted by BuildPdf runs after this try
    // block and reports its errors through Finish.
    return Error(response, 503, e.full() ? "storage-full" : "storage");
  }
}

void DocumentsEndpoint::AddPage(const std::string& id, const std::string& query, Response& r) {
  const auto image = ScanImage(options_.docroot, QueryValue(query, "src"));
  if (!image) return Error(r, 400, "src");
  std::error_code ec;
  // The scan's image can vanish before the page asks for it to be added, so this gets its own
  // code, apart from a malformed src.
  if (!fs::is_regular_file(*image, ec)) return Error(r, 404, "image-gone");
  const int n = store_.AddPage(id, *image);
  if (n == 0) {
    return Error(r, 409, "document-full", ",\"max\":" + std::to_string(kMaxPagesPerDocument));
  }
  Json(r, 200, "{\"page\":\"" + std::to_string(n) + "\"}");
}

void DocumentsEndpoint::Text(const std::string& id, const std::string& query, bool request,
                             Response& r) {
  const auto pages = ParsePageList(QueryValue(query, "pages"));
  const std::string languages = QueryValue(query, "lang");
  if (!pages || !IsLanguageList(languages)) return Error(r, 400, "pages-or-lang");
  std::string list;
  // One state for each listed page, in the order asked, so the client can match them by position.
  // A missing page gives "gone" instead of failing the whole reply.
  for (const auto& [n, turn] : *pages) {
    const auto page = store_.Page(id, n);
    std::string state = "gone";
    if (page) {
      // Requested before the state is read, so the reply already reflects the request.
      if (request) pool_.Request(*page, languages);
      switch (pool_.State(*page, languages)) {
        case TextState::kNone:
          state = "none";
          break;
        case TextState::kQueued:
          state = "queued";
          break;
        case TextState::kRunning:
          state = "running";
          break;
        case TextState::kDone:
          state = "done";
          break;
        case TextState::kFailed:
          state = "failed";
          break;
      }
    }
    list += (list.empty() ? "" : ",") + JsonString(state);
  }
  Json(r, 200, "{\"pages\":[" + list + "]}");
}

void DocumentsEndpoint::BuildPdf(const std::string& id, const std::string& query, int destination,
                                 const std::string& remote_ip, Response& r) {
  const auto pages = ParsePageList(QueryValue(query, "pages"));
  const std::string languages = QueryValue(query, "lang");
  // Unlike in Text, an empty language list is allowed here: the PDF is then built without text
  // files.
  if (!pages || (!languages.empty() && !IsLanguageList(languages))) {
    return Error(r, 400, "pages-or-lang");
  }
  const std::string name = QueryValue(query, "name");
  std::string title = name;
  // The name as the page shows it, minus a file extension it may carry.
  PdfOptions options;
  options.title = title.substr(0, std::min<std::size_t>(title.size(), 200));
  options.pdfa = QueryValue(query, "pdfa") == "1";
  options.created = std::time(nullptr);
  std::vector<PdfPage> list;
  for (std::size_t k = 0; k < pages->size(); ++k) {
    const auto [n, turn] = (*pages)[k];
    const auto page = store_.Page(id, n);
    // The number reported is the position in the request, not the page's own number: if the list
    // is 7, 9, 4 and page 4 is gone, the reply says 3.
    if (!page) return Error(r, 404, "page-gone", ",\"page\":" + std::to_string(k + 1));
    PdfPage p{*page, turn, {}};
    if (!languages.empty()) {
      p.text_file = TextFile(*page, languages);
      std::error_code ec;
      // Nothing waits for recognition here. The client is expected to see "done" from Text first
      // and to ask again otherwise.
      if (!fs::exists(p.text_file, ec)) {
        return Error(r, 503, "text-not-ready", ",\"page\":" + std::to_string(k + 1));
      }
    }
    list.push_back(std::move(p));
  }
  const fs::path folder = store_.Folder(id);
  const std::string file =
      SafeFileName(QueryValue(query, "file").empty() ? name : QueryValue(query, "file"));
  const std::string job = Token();
  // Everything from the request is captured by value, because the work may run after the request
  // and its strings are gone.
  const auto work = [this, id, folder, file, job, destination, remote_ip, options,
                     list = std::move(list)] {
    {
      std::lock_guard lock(jobs_mutex_);
      jobs_[job].running = true;
    }
    try {
      RemoveOldBuilds(folder);
      const std::string token = Token();
      const fs::path pdf = folder / ("pdf-" + token + ".pdf");
      try {
        WriteAtomically(pdf, true, [&](int fd) { WritePdf(fd, list, options); });
      } catch (const StorageError&) {
        // Passed on to the outer handler, which tells a full disk from other storage errors; the
        // handler below would report it as a fault of the PDF.
        throw;
      } catch (const std::exception& e) {
        return Finish(job, 500, "{\"error\":\"pdf\",\"message\":" + JsonString(e.what()) + "}");
      }
      if (destination < 0) {
        // The relative address that ServePdf answers. The token finds the file; the last segment
        // only carries the name for the download.
        return Finish(
            job, 200,
            "{\"src\":" +
                JsonString("documents/" + id + "/pdf/" + token + "/" + PercentEncode(file)) + "}");
      }
      // The index was checked against the list in Handle before the work was posted.
      const Destination& d = options_.destinations[destination];
      const Delivery delivery{pdf, file, options.title, static_cast<int>(list.size())};
      std::optional<std::string> failure;
      // A destination may return its failure or throw it; both end up in `failure` and are logged
      // and reported alike.
      try {
        failure = d.deliver(delivery);
      } catch (const std::exception& e) {
        failure = e.what();
      }
      std::error_code ec;
      // Removed whether or not the delivery worked: the client never learns this token, so nobody
      // could fetch the file.
      fs::remove(pdf, ec);
      const std::string pages_text =
          std::to_string(list.size()) + (list.size() == 1 ? " page" : " pages");
      if (options_.log) {
        options_.log("Document sent to " + d.name + ": " + pages_text + ", " +
                     (failure ? "failed: " + *failure : std::string("done")) + " " + remote_ip);
      }
      if (failure) {
        return Finish(job, 503,
                      "{\"error\":\"delivery\",\"message\":" + JsonString(*failure) + "}");
      }
      Finish(job, 200, "{\"sent\":" + JsonString(d.name) + "}");
    } catch (const StorageError& e) {
      Finish(job, 503, e.full() ? "{\"error\":\"storage-full\"}" : "{\"error\":\"storage\"}");
    } catch (const std::exception& e) {
      Finish(job, 500, "{\"error\":\"pdf\",\"message\":" + JsonString(e.what()) + "}");
    }
  };
  {
    std::lock_guard lock(jobs_mutex_);
    // Results nobody came for in a quarter of an hour are of no more use.
    const auto now = std::chrono::steady_clock::now();
    // Only finished jobs are dropped; one still queued or running stays however old it is. The
    // sweep happens at each new build, so no timer is needed.
    std::erase_if(jobs_, [&](const auto& entry) {
      return entry.second.done && now - entry.second.finished > std::chrono::minutes(15);
    });
    // Entered before the work is posted. Otherwise a fast build could finish first, and JobResult,
    // which compares the document, would not know whose job it is.
    jobs_[job].document = id;
  }
  // Work that is turned down will never call Finish, and the sweep above skips unfinished jobs, so
  // its entry must be taken out here.
  if (!builds_.Post(work)) {
    std::lock_guard lock(jobs_mutex_);
    jobs_.erase(job);
    return Error(r, 503, "busy");
  }
  Json(r, 200, "{\"job\":" + JsonString(job) + "}");
}

// Sets the outcome under one lock, so a client asking meanwhile sees either an unfinished job or
// the complete result.
void DocumentsEndpoint::Finish(const std::string& job, int status, std::string body) {
  std::lock_guard lock(jobs_mutex_);
  Job& j = jobs_[job];
  j.done = true;
  j.status = status;
  j.body = std::move(body);
  j.finished = std::chrono::steady_clock::now();
}

void DocumentsEndpoint::JobResult(const std::string& id, const std::string& job, Response& r) {
  std::lock_guard lock(jobs_mutex_);
  const auto it = jobs_.find(job);
  // Another document's job reads as unknown, as an unknown document does.
  if (it == jobs_.end() || it->second.document != id) return Error(r, 404, "no-job");
  const Job& j = it->second;
  if (!j.done)
    return Json(r, 200, j.running ? "{\"state\":\"running\"}" : "{\"state\":\"queued\"}");
  // The build's own status becomes the status of this reply. The body is copied and the entry
  // stays, so a client that lost the answer can ask again until the sweep.
  Json(r, j.status, j.body);
}

void DocumentsEndpoint::ServePdf(const std::string& id, const std::string& token,
                                 const std::string& file, Response& r) {
  // The token becomes part of a file name, so only the form made by Token passes; a slash or dot
  // cannot get in.
  if (token.size() != 16 || !std::all_of(token.begin(), token.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      })) {
    return Error(r, 404, "no-pdf");
  }
  const fs::path pdf = store_.Folder(id) / ("pdf-" + token + ".pdf");
  std::error_code ec;
  if (!fs::is_regular_file(pdf, ec)) return Error(r, 404, "no-pdf");
  const std::string name = SafeFileName(file);
  // An ASCII fallback for old clients, the exact name for the others (RFC 6266).
  std::string ascii;
  // Replaced byte by byte, so a two-byte "é" turns into two underscores.
  for (unsigned char c : name) ascii += c < 0x80 ? static_cast<char>(c) : '_';
  r.ContentType = "application/pdf";
  r.CustomHeaders.emplace_back(
      "Content-Disposition",
      "attachment; filename=\"" + ascii + "\"; filename*=UTF-8''" + PercentEncode(name));
  // Not stored, unlike the pages: a built PDF is a passing file that RemoveOldBuilds clears away.
  r.CustomHeaders.emplace_back("Cache-Control", "private, no-store");
  r.ContentStream = std::make_unique<platform::sharedfile::SharedFile>(
      platform::sharedfile::SharedFile::OpenReadDenyWrite(pdf));
}

}  // namespace quillet::documents
