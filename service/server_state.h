// Process-wide values of the service that start-up sets and the other concerns read.
//
// ScannerIndex, ServerDescription, Resolutions and the physical size are written only by the
// service thread during start-up, before the web server is bound; afterwards they are only read,
// so they need no lock. ServerRunning is the running gate read by connection threads.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "common/capabilities.h"

namespace quillet {

// Its fields keep their established names, which differ from the snake_case of our other structs.
struct ServerState {
  // The TWAIN source whose product name equals the Scanner setting; -1 for none.
  int ScannerIndex = -1;
  // The Description setting, shown to clients as the server's name.
  std::string ServerDescription;
  // The standard resolutions (dpi, as text) the scanner offers, for GETPAR.
  std::vector<std::string> Resolutions;
  // The scanner's page size in inches, for GETPAR.
  double PhysicalWidth = 0;
  double PhysicalHeight = 0;
  // Whether the scanner has a document feeder, and a duplex one, for GETPAR and eSCL.
  ScannerSources Sources;
  // The running gate; while false the query commands are refused.
  std::atomic<bool> ServerRunning{false};
};

}  // namespace quillet
