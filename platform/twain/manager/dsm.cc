// The source manager: libtwain_32.so, installed as $QUILLET_ROOT/twain_32.so. It finds the
// installed sources under $QUILLET_ROOT/twain_32/ (layout and plug-in contract in
// source_plugin.h), keeps one session per application that opened it, routes the application's
// triplets to the open sources and the sources' notifications back to the application.
//
// Locking: one mutex guards the tables; it is never held while calling into a plug-in or an
// application callback, because a plug-in may notify from a worker thread that the call being
// made (MSG_DISABLEDS, MSG_CLOSEDS) waits for.
#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "platform/machine_root.h"
#include "platform/twain/source_plugin.h"
#include "platform/twain/twain.h"

namespace {
namespace fs = std::filesystem;

// calloc may return null for size zero, which a caller would take for failure, so an empty request
// still gets one byte.
TW_HANDLE MemAllocate(TW_UINT32 size) { return std::calloc(1, size == 0 ? 1 : size); }
void MemFree(TW_HANDLE handle) { std::free(handle); }
TW_MEMREF MemLock(TW_HANDLE handle) { return handle; }
void MemUnlock(TW_HANDLE) {}

// Plug-ins receive this table at load and applications through DAT_ENTRYPOINT, so a block
// allocated on one side can be freed on the other with the same allocator.
TW_ENTRYPOINT EntryPoints() {
  TW_ENTRYPOINT e{};
  e.Size = sizeof(TW_ENTRYPOINT);
  e.DSM_Entry = &DSM_Entry;
  e.DSM_MemAllocate = &MemAllocate;
  e.DSM_MemFree = &MemFree;
  e.DSM_MemLock = &MemLock;
  e.DSM_MemUnlock = &MemUnlock;
  return e;
}

void CopyText(char* dest, std::size_t capacity, const std::string& text) {
  // Text longer than capacity - 1 bytes is cut, and the result is still zero-terminated.
  std::snprintf(dest, capacity, "%s", text.c_str());
}

// One installed plug-in file (twain_32/NAME.ds).
struct Installation {
  std::string name;
  void* library = nullptr;
  TW_QUILLET_DSENTRY entry = nullptr;
  std::vector<TW_IDENTITY> sources;  // as published, with the manager's Ids
  // One installation has at most one open source, even when it publishes several.
  TW_UINT32 open_source = 0;         // Id of its open source; 0 when none
};

// An entry of Manager::open, keyed by the source's Id. It is added once the plug-in has accepted
// MSG_OPENDS and erased by CloseSource.
struct OpenSource {
  TW_UINT32 app = 0;
  Installation* installation = nullptr;
  TW_IDENTITY identity{};  // the plug-in keeps a copy; this one backs notifications
  // Follows the enable and disable calls that succeed; CloseSource reads it to decide whether to
  // disable first.
  bool enabled = false;
  TWAIN_CALLBACK callback = nullptr;
  std::deque<TW_UINT16> queued;  // notifications awaiting MSG_PROCESSEVENT (no callback)
};

struct AppSession {
  TW_IDENTITY identity{};
  // Reason for the last recorded failure, kept until the application reads it with DAT_STATUS.
  TW_UINT16 condition = TWCC_SUCCESS;
  std::size_t next_source = 0;  // MSG_GETNEXT position
  // Without a Proc in here, MSG_USERSELECT fails with TWCC_BUMMER.
  TW_QUILLET_SELECTDIALOG dialog{};
};

// The installations are loaded when the first application opens the manager and unloaded when the
// last one closes it.
struct Manager {
  std::mutex mu;
  fs::path root;
  std::vector<std::unique_ptr<Installation>> installations;
  std::map<TW_UINT32, AppSession> apps;
  std::map<TW_UINT32, OpenSource> open;
  // One counter numbers both applications and sources, and starting at 1 keeps 0 free to mean "no
  // Id".
  TW_UINT32 next_id = 1;
};

Manager& TheManager() {
  static Manager manager;
  return manager;
}

// All published sources, in enumeration order. Caller holds the lock.
std::vector<const TW_IDENTITY*> AllSources(Manager& m) {
  // The pointers lead into the installations' own vectors, so they must not be used after the lock
  // is released; callers copy what they need later.
  std::vector<const TW_IDENTITY*> all;
  for (const auto& inst : m.installations) {
    for (const auto& id : inst->sources) all.push_back(&id);
  }
  return all;
}

// Caller holds the lock. Null means that no installation publishes this Id.
Installation* InstallationOf(Manager& m, TW_UINT32 source_id) {
  for (const auto& inst : m.installations) {
    for (const auto& id : inst->sources) {
      if (id.Id == source_id) return inst.get();
    }
  }
  return nullptr;
}

// Loads every installation under root/twain_32. Caller holds the lock (no application is in a
// session yet, so no plug-in call can come back in).
void LoadInstallations(Manager& m) {
  m.root = platform::MachineRoot();
  const fs::path folder = m.root / "twain_32";
  std::vector<std::string> names;
  std::error_code ec;
  // A missing folder sets ec and ends the loop, which leaves the manager running with no sources.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string file = it->path().filename().string();
    if (file.size() > 3 && file[0] != '.' && file.ends_with(".ds")) {
      names.push_back(file.substr(0, file.size() - 3));
    }
  }
  // Directory order is unspecified. Sorting makes the enumeration repeatable, which also matters
  // because the first source is the fallback default.
  std::sort(names.begin(), names.end());
  std::vector<void*> loaded;
  for (const std::string& name : names) {
    const fs::path path = folder / (name + ".ds");
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      std::fprintf(stderr, "twain_32: cannot load %s: %s\n", path.c_str(), dlerror());
      continue;
    }
    if (std::find(loaded.begin(), loaded.end(), library) != loaded.end()) {
      // The same file under two names (a link, not a copy): its state cannot be shared.
      std::fprintf(stderr, "twain_32: %s is already loaded under another name; skipped\n",
                   path.c_str());
      // Drops only the extra reference this dlopen added; the first installation keeps the library
      // loaded.
      dlclose(library);
      continue;
    }
    auto entry = reinterpret_cast<TW_QUILLET_DSENTRY>(dlsym(library, "DS_Entry"));
    if (entry == nullptr) {
      std::fprintf(stderr, "twain_32: %s exports no DS_Entry\n", path.c_str());
      dlclose(library);
      continue;
    }
    TW_QUILLET_SETUP setup{};
    setup.Size = sizeof(setup);
    CopyText(setup.InstallName, sizeof(setup.InstallName), name);
    CopyText(setup.PluginPath, sizeof(setup.PluginPath), path.string());
    const fs::path conf = folder / (name + ".conf");
    if (fs::exists(conf, ec)) CopyText(setup.ConfigPath, sizeof(setup.ConfigPath), conf.string());
    CopyText(setup.MachineRoot, sizeof(setup.MachineRoot), m.root.string());
    setup.Entry = EntryPoints();
    if (entry(nullptr, DG_CONTROL, DAT_QUILLET_SETUP, MSG_SET, &setup) != TWRC_SUCCESS) {
      std::fprintf(stderr, "twain_32: %s refused its set-up\n", path.c_str());
      dlclose(library);
      continue;
    }
    TW_ENTRYPOINT entry_points = EntryPoints();
    // The set-up above already carried the same table in setup.Entry. The result is not checked,
    // so a plug-in that does not handle this triplet still loads.
    entry(nullptr, DG_CONTROL, DAT_ENTRYPOINT, MSG_SET, &entry_points);

    auto inst = std::make_unique<Installation>();
    inst->name = name;
    inst->library = library;
    inst->entry = entry;
    for (TW_UINT16 msg = MSG_GETFIRST;; msg = MSG_GETNEXT) {
      TW_IDENTITY id{};
      id.Id = m.next_id;
      if (entry(nullptr, DG_CONTROL, DAT_IDENTITY, msg, &id) != TWRC_SUCCESS) break;
      // The Id is written again after the call, so the manager's number stands whatever the
      // plug-in left there. The counter moves only on success: starting at 5, two products get 5
      // and 6, and the failing third call uses up nothing.
      id.Id = m.next_id++;
      inst->sources.push_back(id);
    }
    loaded.push_back(library);
    m.installations.push_back(std::move(inst));
  }
}

void UnloadInstallations(Manager& m) {
  for (auto& inst : m.installations) {
    // The reset has to come while the plug-in's code is still mapped, so it precedes dlclose.
    inst->entry(nullptr, DG_CONTROL, DAT_QUILLET_SETUP, MSG_RESET, nullptr);
    dlclose(inst->library);
  }
  m.installations.clear();
}

// Stores the reason for a later DAT_STATUS and returns TWRC_FAILURE, so callers can fail in one
// statement.
TW_UINT16 Fail(AppSession* app, TW_UINT16 condition) {
  if (app != nullptr) app->condition = condition;
  return TWRC_FAILURE;
}

// Disables (when enabled) and closes an open source. Called without the lock.
void CloseSource(Manager& m, TW_UINT32 source_id) {
  TW_QUILLET_DSENTRY entry;
  bool enabled;
  TW_IDENTITY app_identity;
  {
    std::lock_guard lock(m.mu);
    auto it = m.open.find(source_id);
    // An Id that is no longer open is not an error; there is nothing left to close.
    if (it == m.open.end()) return;
    entry = it->second.installation->entry;
    enabled = it->second.enabled;
    app_identity = m.apps[it->second.app].identity;
  }
  if (enabled) {
    TW_USERINTERFACE ui{};
    entry(&app_identity, DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui);
  }
  TW_IDENTITY source_identity;
  {
    std::lock_guard lock(m.mu);
    source_identity = m.open[source_id].identity;
  }
  // The entry stays in the table until this call returns, so notifications the plug-in sends while
  // closing still find their application.
  entry(&app_identity, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &source_identity);
  std::lock_guard lock(m.mu);
  // Looked up again because the lock was released during the plug-in calls. Clearing open_source
  // lets the installation accept the next MSG_OPENDS.
  auto it = m.open.find(source_id);
  if (it != m.open.end()) {
    it->second.installation->open_source = 0;
    m.open.erase(it);
  }
}

std::string ReadDefaultName(const fs::path& root) {
  // A missing file leaves the line empty, which DefaultIndex treats like any other name.
  std::ifstream in(root / "twain_32" / ".default");
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  return line;
}

// Index of the default source among `all`; -1 when there is none.
int DefaultIndex(const fs::path& root, const std::vector<const TW_IDENTITY*>& all) {
  if (all.empty()) return -1;
  const std::string name = ReadDefaultName(root);
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (name == all[i]->ProductName) return static_cast<int>(i);
  }
  // A stored name that is missing or no longer published falls back to the first source.
  return 0;
}

// Handles what an application addresses to the manager itself. Opening, DAT_STATUS and
// DAT_ENTRYPOINT are dealt with before the session check because they have to work without a
// session; everything after it needs one.
TW_UINT16 ManagerTriplet(Manager& m, pTW_IDENTITY origin, TW_UINT32 dg, TW_UINT16 dat,
                         TW_UINT16 msg, TW_MEMREF data) {
  if (origin == nullptr) return TWRC_FAILURE;
  if (dat == DAT_PARENT && msg == MSG_OPENDSM) {
    std::lock_guard lock(m.mu);
    // Only an Id with a live session is refused. One left over from a closed session is not in the
    // table and is simply replaced below.
    if (origin->Id != 0 && m.apps.count(origin->Id) != 0) {
      m.apps[origin->Id].condition = TWCC_SEQERROR;
      return TWRC_FAILURE;
    }
    if (m.apps.empty()) LoadInstallations(m);
    origin->Id = m.next_id++;
    // DF_DSM2 tells the application that it may ask for DAT_ENTRYPOINT. The session copy is taken
    // after both changes, since callbacks and CloseSource pass that copy on.
    origin->SupportedGroups |= DF_DSM2;
    AppSession session;
    session.identity = *origin;
    m.apps[origin->Id] = session;
    return TWRC_SUCCESS;
  }

  AppSession* app = nullptr;
  {
    std::lock_guard lock(m.mu);
    auto it = m.apps.find(origin->Id);
    if (it != m.apps.end()) app = &it->second;  // stable: std::map nodes do not move
  }
  if (dat == DAT_STATUS && msg == MSG_GET) {
    if (data == nullptr) return TWRC_FAILURE;
    auto* status = static_cast<pTW_STATUS>(data);
    std::lock_guard lock(m.mu);
    // Reading the code also clears it, so a second DAT_STATUS with no failure in between gives
    // TWCC_SUCCESS. Without a session the answer is TWCC_SEQERROR.
    status->ConditionCode = app != nullptr ? app->condition : TWCC_SEQERROR;
    status->Data = 0;
    if (app != nullptr) app->condition = TWCC_SUCCESS;
    return TWRC_SUCCESS;
  }
  if (dat == DAT_ENTRYPOINT && msg == MSG_GET) {
    if (data == nullptr) return TWRC_FAILURE;
    *static_cast<pTW_ENTRYPOINT>(data) = EntryPoints();
    return TWRC_SUCCESS;
  }
  if (app == nullptr) return TWRC_FAILURE;  // the manager is not open for this application

  if (dat == DAT_PARENT && msg == MSG_CLOSEDSM) {
    // The Ids are collected first because CloseSource takes the non-recursive mutex itself and
    // erases from the map being walked here.
    std::vector<TW_UINT32> to_close;
    {
      std::lock_guard lock(m.mu);
      for (const auto& [id, source] : m.open) {
        if (source.app == origin->Id) to_close.push_back(id);
      }
    }
    for (TW_UINT32 id : to_close) CloseSource(m, id);
    std::lock_guard lock(m.mu);
    // The session goes only after its sources are closed, since CloseSource reads the
    // application's identity from it.
    m.apps.erase(origin->Id);
    if (m.apps.empty()) UnloadInstallations(m);
    return TWRC_SUCCESS;
  }

  if (dat == DAT_QUILLET_SELECTDIALOG && msg == MSG_SET) {
    if (data == nullptr) return Fail(app, TWCC_BADVALUE);
    std::lock_guard lock(m.mu);
    // The struct is copied, but whatever Context points to must stay valid for as long as Proc may
    // be called with it.
    app->dialog = *static_cast<pTW_QUILLET_SELECTDIALOG>(data);
    return TWRC_SUCCESS;
  }

  if (dat != DAT_IDENTITY || data == nullptr) return Fail(app, TWCC_BADPROTOCOL);
  auto* identity = static_cast<pTW_IDENTITY>(data);

  switch (msg) {
    case MSG_GETFIRST:
    case MSG_GETNEXT: {
      std::lock_guard lock(m.mu);
      const auto all = AllSources(m);
      if (msg == MSG_GETFIRST) app->next_source = 0;
      // With two sources, MSG_GETFIRST gives index 0 and MSG_GETNEXT index 1; the next call finds
      // the position at 2 and ends the list.
      if (app->next_source >= all.size()) return TWRC_ENDOFLIST;
      *identity = *all[app->next_source++];
      return TWRC_SUCCESS;
    }
    case MSG_GETDEFAULT: {
      std::lock_guard lock(m.mu);
      const auto all = AllSources(m);
      const int index = DefaultIndex(m.root, all);
      if (index < 0) return Fail(app, TWCC_NODS);
      *identity = *all[index];
      return TWRC_SUCCESS;
    }
    case MSG_USERSELECT: {
      // Everything the dialog needs is copied under the lock, because Proc runs without it and may
      // wait on the user for a long time.
      std::vector<TW_IDENTITY> list;
      TW_QUILLET_SELECTDIALOG dialog;
      int default_index;
      fs::path root;
      {
        std::lock_guard lock(m.mu);
        const auto all = AllSources(m);
        for (const auto* id : all) list.push_back(*id);
        default_index = DefaultIndex(m.root, all);
        dialog = app->dialog;
        root = m.root;
      }
      if (dialog.Proc == nullptr) return Fail(app, TWCC_BUMMER);
      if (list.empty()) return Fail(app, TWCC_NODS);
      const TW_INT32 chosen = dialog.Proc(dialog.Context, list.data(),
                                          static_cast<TW_UINT32>(list.size()), default_index);
      // Any index outside the list counts as a cancel and leaves the stored default as it was.
      if (chosen < 0 || chosen >= static_cast<TW_INT32>(list.size())) return TWRC_CANCEL;
      *identity = list[chosen];
      // The choice becomes the default for every application using this root. It is stored by
      // product name because Ids are handed out afresh at each load.
      std::ofstream(root / "twain_32" / ".default") << list[chosen].ProductName << "\n";
      return TWRC_SUCCESS;
    }
    case MSG_OPENDS: {
      TW_QUILLET_DSENTRY entry;
      TW_IDENTITY source_identity;
      TW_UINT32 source_id;
      Installation* inst;
      {
        std::lock_guard lock(m.mu);
        const auto all = AllSources(m);
        const TW_IDENTITY* found = nullptr;
        // The source is found by Id, else by product name with the first match winning, else as
        // the default. An Id that matches nothing fails without trying the name.
        if (identity->Id != 0) {
          for (const auto* id : all) {
            if (id->Id == identity->Id) found = id;
          }
        } else if (identity->ProductName[0] != '\0') {
          for (const auto* id : all) {
            if (found == nullptr &&
                std::strncmp(id->ProductName, identity->ProductName, sizeof(TW_STR32)) == 0) {
              found = id;
            }
          }
        } else {
          const int index = DefaultIndex(m.root, all);
          if (index >= 0) found = all[index];
        }
        if (found == nullptr) return Fail(app, TWCC_NODS);
        source_id = found->Id;
        inst = InstallationOf(m, source_id);
        // The limit is per installation: if one plug-in publishes two products, having either open
        // blocks the other, for other applications as well.
        if (inst->open_source != 0) return Fail(app, TWCC_MAXCONNECTIONS);
        inst->open_source = source_id;  // reserved while the plug-in opens it
        entry = inst->entry;
        source_identity = *found;
      }
      TW_IDENTITY app_identity = *origin;
      const TW_UINT16 rc =
          entry(&app_identity, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &source_identity);
      if (rc != TWRC_SUCCESS) {
        // The plug-in is asked for its own reason, and TWCC_OPERATIONERROR replaces an empty
        // answer, so a failed open does not read as TWCC_SUCCESS. The reservation is then given
        // back so that a retry is possible.
        TW_STATUS status{};
        entry(&app_identity, DG_CONTROL, DAT_STATUS, MSG_GET, &status);
        std::lock_guard lock(m.mu);
        inst->open_source = 0;
        app->condition =
            status.ConditionCode != TWCC_SUCCESS ? status.ConditionCode : TWCC_OPERATIONERROR;
        return TWRC_FAILURE;
      }
      std::lock_guard lock(m.mu);
      OpenSource open;
      open.app = origin->Id;
      open.installation = inst;
      open.identity = source_identity;
      // The plug-in was free to write to this struct, so the manager's Id is put back; routing and
      // notifications find the source by it.
      open.identity.Id = source_id;
      m.open[source_id] = open;
      *identity = open.identity;
      return TWRC_SUCCESS;
    }
    case MSG_CLOSEDS: {
      {
        std::lock_guard lock(m.mu);
        auto it = m.open.find(identity->Id);
        // An application can close only what it opened itself; another application's source looks
        // the same as an unknown one.
        if (it == m.open.end() || it->second.app != origin->Id) return Fail(app, TWCC_NODS);
      }
      CloseSource(m, identity->Id);
      return TWRC_SUCCESS;
    }
    default:
      return Fail(app, TWCC_BADPROTOCOL);
  }
}

// A source's notification to its application.
TW_UINT16 SourceNotification(Manager& m, pTW_IDENTITY origin, TW_UINT16 msg) {
  TWAIN_CALLBACK callback = nullptr;
  TW_IDENTITY source_identity, app_identity;
  {
    std::lock_guard lock(m.mu);
    // Here origin is the source, not the application. The entry is added only after MSG_OPENDS
    // returns, so a notification sent during the open is refused.
    auto it = m.open.find(origin->Id);
    if (it == m.open.end()) return TWRC_FAILURE;
    callback = it->second.callback;
    source_identity = it->second.identity;
    app_identity = m.apps[it->second.app].identity;
    if (callback == nullptr) {
      it->second.queued.push_back(msg);
      return TWRC_SUCCESS;
    }
  }
  // Runs on copies and without the lock, so the callback may itself call DSM_Entry.
  callback(&source_identity, &app_identity, DG_CONTROL, DAT_NULL, msg, nullptr);
  return TWRC_SUCCESS;
}

// Callback registration and event polling are answered here from the manager's own table; other
// triplets go on to the plug-in once the lock is released.
TW_UINT16 SourceTriplet(Manager& m, pTW_IDENTITY origin, pTW_IDENTITY dest, TW_UINT32 dg,
                        TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
  TW_QUILLET_DSENTRY entry;
  {
    std::lock_guard lock(m.mu);
    auto app_it = m.apps.find(origin->Id);
    if (app_it == m.apps.end()) return TWRC_FAILURE;
    AppSession* app = &app_it->second;
    auto it = m.open.find(dest->Id);
    // A source opened by another application is refused just like one that is not open.
    if (it == m.open.end() || it->second.app != origin->Id) return Fail(app, TWCC_BADDEST);
    OpenSource& source = it->second;
    if ((dat == DAT_CALLBACK || dat == DAT_CALLBACK2) && msg == MSG_REGISTER_CALLBACK) {
      if (data == nullptr) return Fail(app, TWCC_BADVALUE);
      // Affects later notifications only; messages already queued stay there for MSG_PROCESSEVENT.
      source.callback = reinterpret_cast<TWAIN_CALLBACK>(
          dat == DAT_CALLBACK ? static_cast<pTW_CALLBACK>(data)->CallBackProc
                              : static_cast<pTW_CALLBACK2>(data)->CallBackProc);
      return TWRC_SUCCESS;
    }
    if (dat == DAT_EVENT && msg == MSG_PROCESSEVENT) {
      if (data == nullptr) return Fail(app, TWCC_BADVALUE);
      auto* event = static_cast<pTW_EVENT>(data);
      // Each call hands out one message, oldest first: with two queued, two calls return
      // TWRC_DSEVENT and the third TWRC_NOTDSEVENT.
      if (source.queued.empty()) {
        event->TWMessage = MSG_NULL;
        return TWRC_NOTDSEVENT;
      }
      event->TWMessage = source.queued.front();
      source.queued.pop_front();
      return TWRC_DSEVENT;
    }
    entry = source.installation->entry;
  }
  // dest is not passed on: an installation has only one open source, so the plug-in can tell which
  // one is meant.
  const TW_UINT16 rc = entry(origin, dg, dat, msg, data);
  if (dat == DAT_USERINTERFACE && (msg == MSG_ENABLEDS || msg == MSG_DISABLEDS)) {
    std::lock_guard lock(m.mu);
    // The source may have been closed while the lock was released, so it is looked up again.
    auto it = m.open.find(dest->Id);
    if (it != m.open.end()) {
      // TWRC_CHECKSTATUS also counts as enabled: the source is up but did not take every requested
      // setting, and it still needs disabling before it closes.
      if (msg == MSG_ENABLEDS && (rc == TWRC_SUCCESS || rc == TWRC_CHECKSTATUS)) {
        it->second.enabled = true;
      }
      if (msg == MSG_DISABLEDS && rc == TWRC_SUCCESS) it->second.enabled = false;
    }
  }
  return rc;
}

}  // namespace

// The one exported entry, used by applications and sources alike. C linkage keeps its name plain
// for dlsym.
extern "C" __attribute__((visibility("default"))) TW_UINT16 DSM_Entry(pTW_IDENTITY origin,
                                                                      pTW_IDENTITY dest,
                                                                      TW_UINT32 DG, TW_UINT16 DAT,
                                                                      TW_UINT16 MSG,
                                                                      TW_MEMREF data) {
  Manager& m = TheManager();
  try {
    if (origin == nullptr) return TWRC_FAILURE;
    // Tested before dest because origin is then a source, whose Id would not be found among the
    // application sessions.
    if ((DG & DG_MASK) == DG_CONTROL && DAT == DAT_NULL) {
      return SourceNotification(m, origin, MSG);
    }
    if (dest == nullptr) return ManagerTriplet(m, origin, DG, DAT, MSG, data);
    return SourceTriplet(m, origin, dest, DG, DAT, MSG, data);
  } catch (...) {
    // Nothing may unwind into C callers.
    return TWRC_FAILURE;
  }
}
