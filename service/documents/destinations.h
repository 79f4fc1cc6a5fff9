// Where documents are filed, as the administrator names them in the settings key:
//
//   DeliverFolder      a folder (a local path or a mounted share); DeliverFolderName its name on
//                      the page (default: the folder's own name)
//   ArchiveUrl         a paperless-style archive's address, e.g. https://archive.example (its
//                      REST API's post_document under /api/documents/); ArchiveName its name on
//                      the page (default "archive"). https is verified against the system's CA
//                      store (and ArchiveCaFile). Plain http stays allowed, because an archive on
//                      the LAN may offer nothing else, but there the token crosses the network
//                      readable by anyone on the way.
//   ArchiveCaFile      optional: a PEM file of the site's own CA, trusted besides the system's
//   ArchiveToken       the archive's API token. A secret: it stays in the key (whose hive only
//                      the service's user may read), goes into the Authorization header only,
//                      and never into the log, a reply or an error text.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "service/documents/documents_endpoint.h"

namespace quillet::documents {

// Copies the PDF into `folder` atomically (a hidden file in the folder itself, synced, renamed)
// under its file name, or "name (2).pdf", "name (3).pdf", ... when that is taken: never over a
// file that is there. Returns the failure's text, or nothing.
std::optional<std::string> DeliverToFolder(const std::filesystem::path& folder,
                                           const Delivery& delivery,
                                           std::filesystem::path* written = nullptr);

struct ArchiveAddress {
  std::string host, port, path;  // path: the API's root, without a trailing "/"
  bool tls = false;              // https
};
// "http[s]://host[:port][/path]"; nothing for any other form.
std::optional<ArchiveAddress> ParseArchiveUrl(const std::string& url);

// Posts the PDF to the archive's post_document as multipart form data (document, title), with
// "Authorization: Token <token>". Over https the archive's certificate must verify for its host
// name against the system's CAs and `ca_file` (when not empty). A redirect is never followed: the
// token goes to the configured address only. Returns the failure's text (never holding the
// token).
std::optional<std::string> DeliverToArchive(const ArchiveAddress& address, const std::string& token,
                                            const Delivery& delivery,
                                            const std::string& ca_file = {});

// The destinations the settings name, in the page's order: the folder, then the archive.
std::vector<Destination> DestinationsFromSettings();

}  // namespace quillet::documents
