// Process-wide values of the service that start-up sets and the other concerns read.
//
// ScannerIndex, ServerDescription, Resolutions and the physical size are written only by the
// service thread during start-up, before the web server is bound; afterwards they are only read,
// so they need no lock. ServerRunning is the running gate read by connection threads.
#pragma once

#include <atomic>
#include <string>
#include <vector>

namespace quillet {

struct ServerState {
  int ScannerIndex = -1;  // -1: no scanner selected
  std::string ServerDescription;
  std::vector<std::string> Resolutions;
  double PhysicalWidth = 0;
  double PhysicalHeight = 0;
  std::atomic<bool> ServerRunning{false};
};

}  // namespace quillet
