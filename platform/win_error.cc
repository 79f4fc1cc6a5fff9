/*
 * Turns error numbers into Windows error codes and the English texts that go with them. A failed
 * POSIX call's errno goes through ErrnoToWinError, and the code it yields can be handed to
 * SystemErrorText, directly or by constructing a SystemError, whose what() is then that text. Each
 * code the errno mapping can return has its own case in the text table, so that path never ends in
 * the "Unknown error" fallback. Both functions work from their argument alone: they keep no state
 * and don't read errno themselves.
 */
#include "platform/win_error.h"

#include <cerrno>

namespace platform {

// Looks the code up in a fixed table, so the wording is the same whatever the system's language. A
// code added to the header needs a case here too, or its users see only its number.
std::string SystemErrorText(DWORD code) {
  switch (code) {
    case ERROR_SUCCESS:
      return "The operation completed successfully.";
    case ERROR_FILE_NOT_FOUND:
      return "The system cannot find the file specified.";
    case ERROR_PATH_NOT_FOUND:
      return "The system cannot find the path specified.";
    case ERROR_ACCESS_DENIED:
      return "Access is denied.";
    case ERROR_INVALID_HANDLE:
      return "The handle is invalid.";
    case ERROR_NOT_ENOUGH_MEMORY:
      return "Not enough memory resources are available to process this command.";
    case ERROR_INVALID_DATA:
      return "The data is invalid.";
    case ERROR_SHARING_VIOLATION:
      return "The process cannot access the file because it is being used by another process.";
    case ERROR_INVALID_PARAMETER:
      return "The parameter is incorrect.";
    case ERROR_DISK_FULL:
      return "There is not enough space on the disk.";
    case ERROR_INSUFFICIENT_BUFFER:
      return "The data area passed to a system call is too small.";
    case ERROR_INVALID_NAME:
      return "The filename, directory name, or volume label syntax is incorrect.";
    case ERROR_ALREADY_EXISTS:
      return "Cannot create a file when that file already exists.";
    case ERROR_MORE_DATA:
      return "More data is available.";
    case ERROR_DIRECTORY:
      return "The directory name is invalid.";
    case ERROR_BADDB:
      return "The configuration registry database is corrupt.";
    case ERROR_BADKEY:
      return "The configuration registry key is invalid.";
    case ERROR_CANTREAD:
      return "The configuration registry key could not be read.";
    case ERROR_CANTWRITE:
      return "The configuration registry key could not be written.";
    case ERROR_REGISTRY_CORRUPT:
      // Adjacent literals are joined with nothing between them, so each piece has to end in its
      // own space.
      return "The structure of one of the files containing registry data is corrupt, or the "
             "system's memory image of the file is corrupt, or the file could not be recovered "
             "because the alternate copy or log was absent or corrupt.";
    case ERROR_KEY_DELETED:
      return "Illegal operation attempted on a registry key that has been marked for deletion.";
    case ERROR_INVALID_SERVICE_CONTROL:
      return "The requested control is not valid for this service.";
    case ERROR_SERVICE_REQUEST_TIMEOUT:
      return "The service did not respond to the start or control request in a timely fashion.";
    case ERROR_SERVICE_NO_THREAD:
      return "A thread could not be created for the service.";
    case ERROR_SERVICE_DATABASE_LOCKED:
      return "The service database is locked.";
    case ERROR_SERVICE_ALREADY_RUNNING:
      return "An instance of the service is already running.";
    case ERROR_INVALID_SERVICE_ACCOUNT:
      return "The account name is invalid or does not exist, or the password is invalid for the "
             "account name specified.";
    case ERROR_SERVICE_DISABLED:
      return "The service cannot be started, either because it is disabled or because it has no "
             "enabled devices associated with it.";
    case ERROR_SERVICE_DOES_NOT_EXIST:
      return "The specified service does not exist as an installed service.";
    case ERROR_SERVICE_CANNOT_ACCEPT_CTRL:
      return "The service cannot accept control messages at this time.";
    case ERROR_SERVICE_NOT_ACTIVE:
      return "The service has not been started.";
    case ERROR_FAILED_SERVICE_CONTROLLER_CONNECT:
      return "The service process could not connect to the service controller.";
    case ERROR_EXCEPTION_IN_SERVICE:
      return "An exception occurred in the service when handling the control request.";
    case ERROR_SERVICE_SPECIFIC_ERROR:
      return "The service has returned a service-specific error code.";
    case ERROR_PROCESS_ABORTED:
      return "The process terminated unexpectedly.";
    case ERROR_SERVICE_MARKED_FOR_DELETE:
      return "The specified service has been marked for deletion.";
    case ERROR_SERVICE_EXISTS:
      return "The specified service already exists.";
    case ERROR_NO_ASSOCIATION:
      return "No application is associated with the specified file for this operation.";
    default: {
      // The number is kept in the text so that an unlisted code can still be looked up: 1450 gives
      // "Unknown error (1450)." DWORD is unsigned, so large codes print as positive decimals.
      std::string text = "Unknown error (";
      text += std::to_string(code);
      text += ").";
      return text;
    }
  }
}

// Call it only after a failure, with errno saved before another call can change it. Zero is not
// treated as success: it falls to the default and comes back as ERROR_INVALID_PARAMETER.
DWORD ErrnoToWinError(int err) {
  switch (err) {
    case ENOENT:
      // POSIX also reports ENOENT when a directory along the path is missing, so that case gives
      // "file not found" and not "path not found".
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
      return ERROR_ACCESS_DENIED;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EEXIST:
      return ERROR_ALREADY_EXISTS;
    case ENAMETOOLONG:
      return ERROR_INVALID_NAME;
    // On Linux EAGAIN has this same value, so it is covered here, and a separate case for it would
    // not compile.
    case EWOULDBLOCK:
      return ERROR_SHARING_VIOLATION;
    case ENOSPC:
    // An exhausted quota or a file over the size limit also reads as a full disk, even when the
    // volume has room left.
    case EDQUOT:
    case EFBIG:
      return ERROR_DISK_FULL;
    default:
      return ERROR_INVALID_PARAMETER;
  }
}

}  // namespace platform
