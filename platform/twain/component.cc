// The application side of TWAIN: the manager loaded with dlopen, one session opened with a
// stand-in for the hidden window, the sources as TwainSource objects, and the acquisition loop
// run on the owning thread when a source says it has images ready.
#include "platform/twain/component.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>

#include "platform/locale/format_settings.h"
#include "platform/machine_root.h"
#include "platform/twain/capability_text.h"
#include "platform/twain/container.h"
#include "platform/twain/dib.h"
#include "platform/twain/source_plugin.h"
#include "platform/twain/twain.h"

namespace platform::twain {
namespace {

// The names of the return and condition codes, for the reasons a failure leaves.
struct CodeName {
  TW_UINT16 code;
  const char* name;
};
constexpr CodeName kReturnCodes[] = {
    {TWRC_SUCCESS, "TWRC_SUCCESS"},
    {TWRC_FAILURE, "TWRC_FAILURE"},
    {TWRC_CHECKSTATUS, "TWRC_CHECKSTATUS"},
    {TWRC_CANCEL, "TWRC_CANCEL"},
    {TWRC_DSEVENT, "TWRC_DSEVENT"},
    {TWRC_NOTDSEVENT, "TWRC_NOTDSEVENT"},
    {TWRC_XFERDONE, "TWRC_XFERDONE"},
    {TWRC_ENDOFLIST, "TWRC_ENDOFLIST"},
    {TWRC_INFONOTSUPPORTED, "TWRC_INFONOTSUPPORTED"},
    {TWRC_DATANOTAVAILABLE, "TWRC_DATANOTAVAILABLE"},
    {TWRC_BUSY, "TWRC_BUSY"},
    {TWRC_SCANNERLOCKED, "TWRC_SCANNERLOCKED"},
};
constexpr CodeName kConditionCodes[] = {
    {TWCC_SUCCESS, "TWCC_SUCCESS"},
    {TWCC_BUMMER, "TWCC_BUMMER"},
    {TWCC_LOWMEMORY, "TWCC_LOWMEMORY"},
    {TWCC_NODS, "TWCC_NODS"},
    {TWCC_MAXCONNECTIONS, "TWCC_MAXCONNECTIONS"},
    {TWCC_OPERATIONERROR, "TWCC_OPERATIONERROR"},
    {TWCC_BADCAP, "TWCC_BADCAP"},
    {TWCC_BADPROTOCOL, "TWCC_BADPROTOCOL"},
    {TWCC_BADVALUE, "TWCC_BADVALUE"},
    {TWCC_SEQERROR, "TWCC_SEQERROR"},
    {TWCC_BADDEST, "TWCC_BADDEST"},
    {TWCC_CAPUNSUPPORTED, "TWCC_CAPUNSUPPORTED"},
    {TWCC_CAPBADOPERATION, "TWCC_CAPBADOPERATION"},
    {TWCC_CAPSEQERROR, "TWCC_CAPSEQERROR"},
    {TWCC_DENIED, "TWCC_DENIED"},
    {TWCC_FILEEXISTS, "TWCC_FILEEXISTS"},
    {TWCC_FILENOTFOUND, "TWCC_FILENOTFOUND"},
    {TWCC_NOTEMPTY, "TWCC_NOTEMPTY"},
    {TWCC_PAPERJAM, "TWCC_PAPERJAM"},
    {TWCC_PAPERDOUBLEFEED, "TWCC_PAPERDOUBLEFEED"},
    {TWCC_FILEWRITEERROR, "TWCC_FILEWRITEERROR"},
    {TWCC_CHECKDEVICEONLINE, "TWCC_CHECKDEVICEONLINE"},
    {TWCC_INTERLOCK, "TWCC_INTERLOCK"},
    {TWCC_DAMAGEDCORNER, "TWCC_DAMAGEDCORNER"},
    {TWCC_FOCUSERROR, "TWCC_FOCUSERROR"},
    {TWCC_DOCTOOLIGHT, "TWCC_DOCTOOLIGHT"},
    {TWCC_DOCTOODARK, "TWCC_DOCTOODARK"},
    {TWCC_NOMEDIA, "TWCC_NOMEDIA"},
};

// Scans linearly, so the order of a table does not matter. A code without an entry yields
// "unknown", and the callers still print its number, so no information is lost from the message.
template <std::size_t N>
const char* NameOf(const CodeName (&table)[N], TW_UINT16 code) {
  for (const CodeName& entry : table) {
    if (entry.code == code) return entry.name;
  }
  return "unknown";
}

// A capability number as TWAIN's tables write it, "0x1118".
std::string CapText(TW_UINT16 cap) {
  // "0x" and four hex digits take six characters plus the terminator, so eight bytes are enough
  // for the whole 16-bit range; small numbers are padded, as in 0x0001.
  char text[8];
  std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(cap));
  return text;
}

// "<call> failed: return code 1 (TWRC_FAILURE)".
std::string ReturnCodeText(const std::string& call, TW_UINT16 rc) {
  return call + " failed: return code " + std::to_string(rc) + " (" + NameOf(kReturnCodes, rc) +
         ")";
}

// "<call> failed: return code 1 (TWRC_FAILURE), condition code 3 (TWCC_NODS)".
std::string FailureText(const std::string& call, TW_UINT16 rc, TW_UINT16 cc) {
  return ReturnCodeText(call, rc) + ", condition code " + std::to_string(cc) + " (" +
         NameOf(kConditionCodes, cc) + ")";
}

// What the manager's callback thread may touch: the poster, and (on the owning thread only)
// the component, cleared when the component goes away so late posts do nothing.
struct Token {
  // Set once in Impl's constructor, before the token is registered, so the callback thread can
  // read it without taking the mutex.
  Poster post;
  // Handles a source's message; read and reset on the owning thread only.
  std::function<void(TW_UINT32 source_id, TW_UINT16 msg)> handle;
  // Per source, the number of its enablings. A message carries the count from when it was
  // posted, so one that is still queued when the source is closed and enabled again is dropped
  // instead of being taken for the new scan's.
  std::mutex mu;
  std::map<TW_UINT32, std::uint64_t> enablings;

  // Locked because the callback thread reads the count while the owning thread may be raising it.
  // A source that was never enabled gets an entry of 0 on its first lookup.
  std::uint64_t Enablings(TW_UINT32 source_id) {
    std::lock_guard lock(mu);
    return enablings[source_id];
  }
  void CountEnabling(TW_UINT32 source_id) {
    std::lock_guard lock(mu);
    ++enablings[source_id];
  }
};

// The manager session the sources share.
struct Session {
  // The null destination addresses the manager itself; SourceImpl::Call makes the same call with a
  // source's identity instead.
  TW_UINT16 Manager(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
    return dsm(&app, nullptr, dg, dat, msg, data);
  }
  void FreeHandle(TW_HANDLE h) {
    // A block has to go back to the allocator it came from: the manager's own free function when
    // it supplied one, otherwise the C library's. Null is accepted, so callers can pass a handle
    // that was never filled in.
    if (h != nullptr) (memory.DSM_MemFree != nullptr ? memory.DSM_MemFree : std::free)(h);
  }
  // Records why `call` returned `rc`, with the condition code that the manager (source nullptr)
  // or the source reports for it.
  void Failed(const std::string& call, TW_UINT16 rc, pTW_IDENTITY source) {
    // The condition code needs a second call, made to whichever side reported the failure. If that
    // call fails too, the message keeps the return code alone rather than showing a condition that
    // was never read.
    TW_STATUS status{};
    if (dsm(&app, source, DG_CONTROL, DAT_STATUS, MSG_GET, &status) != TWRC_SUCCESS) {
      last_error = ReturnCodeText(call, rc) + ", no condition code";
      return;
    }
    last_error = FailureText(call, rc, status.ConditionCode);
  }

  // Points into the loaded library, so it is null until LoadLibrary succeeds and must not be
  // called after the destructor's dlclose. The manager_open and open_ checks keep calls from
  // reaching it too early.
  DSMENTRYPROC dsm = nullptr;
  bool manager_open = false;
  // Why the last failing call of the component or of a source failed; see LastError().
  std::string last_error;
  TW_IDENTITY app{};
  TW_ENTRYPOINT memory{};
  int window = 0;  // the hidden window's stand-in; its address is the parent handle
  std::shared_ptr<Token> token;
};

// Guards Registry(), which maps an application identity's Id to its component's token.
// SourceCallback is a plain function without a context of its own, so this map is how it finds the
// component a notification is meant for.
std::mutex g_registry_mu;
std::map<TW_UINT32, std::shared_ptr<Token>>& Registry() {
  static std::map<TW_UINT32, std::shared_ptr<Token>> registry;
  return registry;
}

TW_UINT16 SourceCallback(pTW_IDENTITY origin, pTW_IDENTITY dest, TW_UINT32 dg, TW_UINT16 dat,
                         TW_UINT16 msg, TW_MEMREF data);

void SetText(char* dest, std::size_t capacity, const char* text) {
  // Truncates text that is too long and terminates it in either case. Passing the text through
  // "%s" keeps a percent sign in it from being read as a format.
  std::snprintf(dest, capacity, "%s", text);
}

std::string Text(const char* field, std::size_t capacity) {
  // A fixed-size field may be filled to its last byte with no terminator, so the length is bounded
  // by the capacity instead of trusting a null to be there.
  return std::string(field, strnlen(field, capacity));
}

}  // namespace

class SourceImpl;

// The component's state, used on the owning thread. The sources hold a reference to `session`,
// which is declared before them and so outlives them on destruction. The token is shared with the
// registry and with posted messages, so it can outlive this object.
struct TwainComponent::Impl {
  Impl(TwainComponent& o, Poster p) : owner(o), token(std::make_shared<Token>()) {
    token->post = std::move(p);
    // Captures `this`, which is why the destructor has to clear the handler: a message still
    // queued may keep the token alive after the Impl is gone.
    token->handle = [this](TW_UINT32 id, TW_UINT16 msg) { HandleMessage(id, msg); };
    session.token = token;
  }

  TW_UINT16 Manager(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
    return session.Manager(dg, dat, msg, data);
  }
  void FreeHandle(TW_HANDLE h) { session.FreeHandle(h); }
  void Enumerate();
  void HandleMessage(TW_UINT32 source_id, TW_UINT16 msg);
  void TransferImages(SourceImpl& source);
  static TW_INT32 SelectProc(TW_MEMREF context, const TW_IDENTITY* sources, TW_UINT32 count,
                             TW_INT32 default_index);

  TwainComponent& owner;
  std::shared_ptr<Token> token;
  void* library = nullptr;
  Session session;
  bool enumerated = false;
  std::vector<std::unique_ptr<SourceImpl>> sources;
};

// One enumerated source. It moves from closed to open to enabled and back, tracked by open_ and
// enabled_. Operations on a source that is not open are refused with a reason in the shared last
// error, without calling TWAIN.
class SourceImpl final : public TwainSource {
 public:
  SourceImpl(Session& c, int index, const TW_IDENTITY& id) : c_(c), index_(index), id_(id) {}

  std::string ProductName() const override { return Text(id_.ProductName, sizeof(TW_STR32)); }
  std::string ProductFamily() const override { return Text(id_.ProductFamily, sizeof(TW_STR32)); }
  std::string Manufacturer() const override { return Text(id_.Manufacturer, sizeof(TW_STR32)); }

  bool Open() override {
    c_.last_error.clear();
    if (open_) return true;
    if (!c_.manager_open) return Refuse("MSG_OPENDS", "the source manager is not open");
    if (const TW_UINT16 rc = c_.Manager(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &id_);
        rc != TWRC_SUCCESS) {
      c_.Failed(Named("MSG_OPENDS"), rc, nullptr);  // the manager holds the condition
      return false;
    }
    // Set before the callback is registered. Registration is repeated on each opening that goes
    // through, and names the function that turns the source's notifications into posted messages.
    open_ = true;
    TW_CALLBACK callback{};
    callback.CallBackProc = reinterpret_cast<TW_MEMREF>(&SourceCallback);
    Call(DG_CONTROL, DAT_CALLBACK, MSG_REGISTER_CALLBACK, &callback);
    return true;
  }

  void Close() override {
    if (!open_) return;
    // TWAIN's states are left in the reverse of the order they were entered, so an enabled source
    // is disabled before it is closed.
    if (enabled_) Disable();
    c_.Manager(DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &id_);
    open_ = false;
  }

  bool IsOpen() const override { return open_; }

  bool SetOneValueUInt16(std::uint16_t cap, std::uint16_t value) override {
    const bool ok = SetOneValue(cap, MakeOneValue(TWTY_UINT16, value));
    // Remembered only when the source accepted the value, because FileMode relies on it when the
    // source cannot report its current mechanism.
    if (ok && cap == ICAP_XFERMECH) last_mech_ = value;
    return ok;
  }
  bool SetOneValueInt16(std::uint16_t cap, std::int16_t value) override {
    return SetOneValue(cap, MakeOneValue(TWTY_INT16, value));
  }
  bool SetOneValueFix32(std::uint16_t cap, double value) override {
    return SetOneValue(cap, MakeOneValue(TWTY_FIX32, ToFix32(value)));
  }
  bool SetOneValueBool(std::uint16_t cap, bool value) override {
    return SetOneValue(cap, MakeOneValue(TWTY_BOOL, static_cast<TW_BOOL>(value ? 1 : 0)));
  }

  bool GetCapability(std::uint16_t cap, CapabilityValue& out) override {
    c_.last_error.clear();
    return Read(cap, MSG_GET, out, /*record=*/true);
  }

  bool SetImageLayout(double left, double top, double right, double bottom) override {
    c_.last_error.clear();
    if (!open_) return Refuse("DAT_IMAGELAYOUT MSG_SET", "the source is not open");
    TW_IMAGELAYOUT layout{};
    layout.Frame.Left = ToFix32(left);
    layout.Frame.Top = ToFix32(top);
    layout.Frame.Right = ToFix32(right);
    layout.Frame.Bottom = ToFix32(bottom);
    layout.DocumentNumber = layout.PageNumber = layout.FrameNumber = 1;
    const TW_UINT16 rc = Call(DG_IMAGE, DAT_IMAGELAYOUT, MSG_SET, &layout);
    // TWRC_CHECKSTATUS counts as success here: the source took the request but may have adjusted
    // the frame to what it can do. A caller that needs the exact frame cannot take true as proof
    // of it.
    if (rc == TWRC_SUCCESS || rc == TWRC_CHECKSTATUS) return true;
    Failed("DAT_IMAGELAYOUT MSG_SET", rc);
    return false;
  }

  bool SetupFileTransfer(const std::string& file_name, std::uint16_t format) override {
    c_.last_error.clear();
    if (!open_) return Refuse("DAT_SETUPFILEXFER MSG_SET", "the source is not open");
    TW_SETUPFILEXFER setup{};
    // A name that does not fit would be cut into the name of some other file.
    if (file_name.size() >= sizeof(setup.FileName)) {
      return Refuse(
          "DAT_SETUPFILEXFER MSG_SET",
          "the file name is longer than " + std::to_string(sizeof(setup.FileName) - 1) + " bytes");
    }
    // No terminator is copied; the zero-initialised structure already supplies it after the last
    // byte of the name.
    std::memcpy(setup.FileName, file_name.data(), file_name.size());
    setup.Format = format;
    const TW_UINT16 rc = Call(DG_CONTROL, DAT_SETUPFILEXFER, MSG_SET, &setup);
    if (rc == TWRC_SUCCESS) return true;
    Failed("DAT_SETUPFILEXFER MSG_SET", rc);
    return false;
  }

  bool Enable(bool show_ui, bool modal_ui) override {
    c_.last_error.clear();
    if (!open_) return Refuse("MSG_ENABLEDS", "the source is not open");
    // Kept in a member rather than a local because Disable passes the same structure again with
    // MSG_DISABLEDS.
    ui_ = TW_USERINTERFACE{};
    ui_.ShowUI = show_ui ? TW_TRUE : TW_FALSE;
    ui_.ModalUI = modal_ui ? TW_TRUE : TW_FALSE;
    ui_.hParent = &c_.window;
    // Example: a message posted during the first enabling carries 1. If the source is closed and
    // enabled again before that message runs, the count is 2, the two differ and the message is
    // dropped. Counting after the call would let an early notification carry the old number and be
    // lost.
    c_.token->CountEnabling(id_.Id);  // before the source can notify for this enabling
    const TW_UINT16 rc = Call(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui_);
    enabled_ = rc == TWRC_SUCCESS || rc == TWRC_CHECKSTATUS;
    // Starts the record of this enabling afresh. Images are transferred only from posted messages,
    // which run later on this thread, so the reset cannot wipe out a delivery of the new scan.
    delivered_ = false;
    if (!enabled_) Failed("MSG_ENABLEDS", rc);
    return enabled_;
  }

  // Component-internal.
  void Disable() {
    Call(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui_);
    enabled_ = false;
  }
  TW_UINT16 Call(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
    return c_.dsm(&c_.app, &id_, dg, dat, msg, data);
  }
  // Reads a capability; `record`: a failure leaves its reason in the last error.
  bool Read(std::uint16_t cap, TW_UINT16 msg, CapabilityValue& out, bool record) {
    const std::string call = std::string("DAT_CAPABILITY ") +
                             (msg == MSG_GETCURRENT ? "MSG_GETCURRENT" : "MSG_GET") +
                             " of capability " + CapText(cap);
    // With `record` false the last error stays untouched, so a probe such as FileMode's leaves no
    // reason behind for a failure that nobody asked about.
    if (!open_) return record ? Refuse(call, "the source is not open") : false;
    // TWON_DONTCARE16 leaves the choice of container to the source; DecodeContainer then goes by
    // the type written back into ConType.
    TW_CAPABILITY c{cap, TWON_DONTCARE16, nullptr};
    const TW_UINT16 rc = Call(DG_CONTROL, DAT_CAPABILITY, msg, &c);
    bool ok = false;
    if (rc == TWRC_SUCCESS) {
      ok = DecodeContainer(c.ConType, c.hContainer, platform::locale::Current(), out);
      if (!ok && record) {
        Refuse(call,
               "the answer in container type " + std::to_string(c.ConType) + " cannot be read");
      }
    } else if (record) {
      Failed(call, rc);
    }
    // Reached on success and failure alike, and only after decoding, since the container's bytes
    // are gone afterwards. The handle is still null if the source allocated nothing.
    c_.FreeHandle(c.hContainer);
    return ok;
  }
  // The transfer mechanism in force: the source's current value, else the last one it took.
  bool FileMode() {
    CapabilityValue v;
    if (Read(ICAP_XFERMECH, MSG_GETCURRENT, v, /*record=*/false) && v.container == TWON_ONEVALUE &&
        !v.items.empty()) {
      // Items are decimal text, so the constant is turned into text for the comparison instead of
      // parsing the item. An answer in another container, or without items, falls through to the
      // remembered value.
      return v.items[0] == std::to_string(TWSX_FILE);
    }
    return last_mech_ == TWSX_FILE;
  }

  int index() const { return index_; }
  TW_UINT32 id() const { return id_.Id; }
  bool enabled() const { return enabled_; }
  bool& delivered() { return delivered_; }

  // "Source "<product name>": <call>".
  std::string Named(const std::string& call) const {
    return "Source \"" + ProductName() + "\": " + call;
  }
  // Records why `call` returned `rc`, with the source's condition code.
  void Failed(const std::string& call, TW_UINT16 rc) { c_.Failed(Named(call), rc, &id_); }

 private:
  // Records a failure found before TWAIN was called; returns false.
  bool Refuse(const std::string& call, const std::string& reason) {
    c_.last_error = Named(call) + " failed: " + reason;
    return false;
  }

  bool SetOneValue(std::uint16_t cap, TW_HANDLE container) {
    c_.last_error.clear();
    // The container belongs to this function from the moment it is passed in and is released on
    // each path, including the one where the source is not open. Only TWRC_SUCCESS counts, so
    // TWRC_CHECKSTATUS gives false with a recorded reason, unlike in SetImageLayout and Enable.
    TW_CAPABILITY c{cap, TWON_ONEVALUE, container};
    bool ok = false;
    const std::string call = "DAT_CAPABILITY MSG_SET of capability " + CapText(cap);
    if (!open_) {
      Refuse(call, "the source is not open");
    } else if (const TW_UINT16 rc = Call(DG_CONTROL, DAT_CAPABILITY, MSG_SET, &c);
               rc == TWRC_SUCCESS) {
      ok = true;
    } else {
      Failed(call, rc);
    }
    std::free(container);  // ours: allocated by MakeOneValue
    return ok;
  }

  Session& c_;
  int index_;
  TW_IDENTITY id_;
  bool open_ = false, enabled_ = false, delivered_ = false;
  // Starts as native, so a source that cannot report its mechanism is read by native transfer
  // until a set of ICAP_XFERMECH succeeds.
  TW_UINT16 last_mech_ = TWSX_NATIVE;
  TW_USERINTERFACE ui_{};
};

namespace {

TW_UINT16 SourceCallback(pTW_IDENTITY origin, pTW_IDENTITY dest, TW_UINT32, TW_UINT16,
                         TW_UINT16 msg, TW_MEMREF) {
  // Any thread: only find the component and post the message to its thread.
  if (origin == nullptr || dest == nullptr) return TWRC_FAILURE;
  std::shared_ptr<Token> token;
  {
    // The lock covers the lookup alone. The copied shared_ptr keeps the token alive after it is
    // released, and the poster's code never runs while the registry is locked.
    std::lock_guard lock(g_registry_mu);
    auto it = Registry().find(dest->Id);
    if (it == Registry().end()) return TWRC_FAILURE;
    token = it->second;
  }
  const TW_UINT32 source_id = origin->Id;
  // Taken at the time of the notification, not when the message runs; the difference between the
  // two is what reveals a message from an earlier enabling.
  const std::uint64_t enabling = token->Enablings(source_id);
  token->post([token, source_id, msg, enabling] {
    // Runs on the owning thread, the same one that clears the handler, so the handler cannot
    // disappear between the test and the call.
    if (token->handle && token->Enablings(source_id) == enabling) token->handle(source_id, msg);
  });
  return TWRC_SUCCESS;
}

NativeBitmap BitmapFromHandle(const void* block) {
  NativeBitmap bitmap;
  BitmapInfoHeader h;
  // Copied out rather than read in place, so the block's alignment does not matter.
  std::memcpy(&h, block, sizeof(h));
  // The block carries no length of its own, so it is worked out as header, palette at 4 bytes an
  // entry, and pixels. Example: 100 by 50 pixels at 24 bits with a 40-byte header, no palette and
  // biSizeImage 0 has rows of 300 bytes, giving 40 + 50 * 300 = 15040.
  std::size_t size = h.biSize + DibPaletteEntries(h) * 4;
  // A negative height marks a top-down bitmap; only its magnitude counts for the size.
  const std::int32_t height = h.biHeight < 0 ? -h.biHeight : h.biHeight;
  size += h.biSizeImage != 0 ? h.biSizeImage : DibStride(h.biWidth, h.biBitCount) * height;
  bitmap.dib = std::span(static_cast<const std::uint8_t*>(block), size);
  return bitmap;
}

}  // namespace

void TwainComponent::Impl::Enumerate() {
  if (enumerated || !session.manager_open) return;
  // Set before the loop, so an empty or failed enumeration is not repeated on every call; only
  // closing the manager allows a new one.
  enumerated = true;
  TW_IDENTITY id{};
  for (TW_UINT16 msg = MSG_GETFIRST; Manager(DG_CONTROL, DAT_IDENTITY, msg, &id) == TWRC_SUCCESS;
       msg = MSG_GETNEXT) {
    // The index is the position in the vector, which Source() relies on when it subscripts with
    // it. With two sources, MSG_GETFIRST gives index 0, the first MSG_GETNEXT gives 1 and the
    // second ends the loop.
    sources.push_back(std::make_unique<SourceImpl>(session, static_cast<int>(sources.size()), id));
    id = TW_IDENTITY{};
  }
}

void TwainComponent::Impl::HandleMessage(TW_UINT32 source_id, TW_UINT16 msg) {
  SourceImpl* source = nullptr;
  for (auto& s : sources) {
    if (s->id() == source_id) source = s.get();
  }
  // The enabling count does not cover a source that was disabled and not enabled again: its queued
  // messages still match, and are stopped here.
  if (source == nullptr || !source->IsOpen() || !source->enabled()) return;  // stale
  switch (msg) {
    case MSG_XFERREADY:
      TransferImages(*source);
      break;
    case MSG_CLOSEDSREQ:
    case MSG_CLOSEDSOK: {
      // CLOSEDSOK ends a settings-only session (user interface, no scan); CLOSEDSREQ gives up.
      source->Disable();
      if (msg == MSG_CLOSEDSOK) break;
      source->Close();
      // Tested after closing, so the handler sees the source already closed. An enabling that
      // delivered at least one image is not reported as cancelled.
      if (!source->delivered() && owner.OnSourceCancelled) {
        owner.OnSourceCancelled(owner, source->index());
      }
      break;
    }
    default:
      break;
  }
}

void TwainComponent::Impl::TransferImages(SourceImpl& source) {
  const int index = source.index();
  // Asked once, so all images of this run use the same mechanism even if a handler changes the
  // capability in between.
  const bool file = source.FileMode();
  std::exception_ptr error;  // the first error of a handler; rethrown once TWAIN is done
  // Wraps every handler call. An exception passing straight through would skip MSG_ENDXFER and the
  // disabling and leave the source in the middle of its transfer sequence. Later errors are
  // dropped in favour of the first.
  auto raise = [&](auto&& handler) {
    try {
      handler();
    } catch (...) {
      if (!error) error = std::current_exception();
    }
  };
  bool cancelled = false;
  TW_PENDINGXFERS pending{};
  do {
    bool cancel = false;
    TW_UINT16 rc;
    if (file) {
      // Raised before the setup is read, because this is where a handler can give the next image
      // its own file name. The setup is then read back, so OnSourceFileTransfer reports the name
      // and format the source holds.
      if (owner.OnSourceSetupFileXfer) raise([&] { owner.OnSourceSetupFileXfer(owner, index); });
      if (!source.IsOpen()) break;
      TW_SETUPFILEXFER setup{};
      source.Call(DG_CONTROL, DAT_SETUPFILEXFER, MSG_GET, &setup);
      rc = source.Call(DG_IMAGE, DAT_IMAGEFILEXFER, MSG_GET, nullptr);
      if (rc == TWRC_XFERDONE) {
        source.delivered() = true;
        const std::string name = Text(setup.FileName, sizeof(setup.FileName));
        if (owner.OnSourceFileTransfer) {
          raise([&] { owner.OnSourceFileTransfer(owner, index, name, setup.Format, cancel); });
        }
      }
    } else {
      // Starts null, so freeing it does nothing when the source supplied no block; a block that
      // comes with a failing return code is still released.
      TW_HANDLE handle = nullptr;
      rc = source.Call(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &handle);
      if (rc == TWRC_XFERDONE && handle != nullptr) {
        source.delivered() = true;
        // The handler reads the bitmap where the source left it; the block is freed after it.
        const NativeBitmap bitmap = BitmapFromHandle(handle);
        if (owner.OnTwainAcquire) {
          raise([&] { owner.OnTwainAcquire(owner, index, bitmap, cancel); });
        }
        FreeHandle(handle);
      } else {
        FreeHandle(handle);
      }
    }
    if (rc == TWRC_CANCEL) {
      cancelled = true;
    } else if (rc != TWRC_XFERDONE) {
      // Read here rather than through Failed because the condition code is needed twice: in the
      // recorded text and as an argument of OnAcquireError.
      TW_STATUS status{};
      source.Call(DG_CONTROL, DAT_STATUS, MSG_GET, &status);
      session.last_error = FailureText(
          source.Named(file ? "DAT_IMAGEFILEXFER MSG_GET" : "DAT_IMAGENATIVEXFER MSG_GET"), rc,
          status.ConditionCode);
      if (owner.OnAcquireError) {
        raise([&] { owner.OnAcquireError(owner, index, rc, status.ConditionCode); });
      }
    }
    // From here on a handler's request to stop and the source's own TWRC_CANCEL are treated alike.
    if (cancel) cancelled = true;
    if (!source.IsOpen()) break;  // a handler closed it
    pending = TW_PENDINGXFERS{};
    // MSG_ENDXFER finishes this image and reports how many are left; MSG_RESET discards all that
    // are pending. With three sheets the count comes back as 2, 1 and 0, so the body runs three
    // times. A failed image is also ended this way, and the loop goes on while images remain.
    if (source.Call(DG_CONTROL, DAT_PENDINGXFERS, cancelled ? MSG_RESET : MSG_ENDXFER, &pending) !=
        TWRC_SUCCESS) {
      break;
    }
  } while (!cancelled && pending.Count != 0);
  // A handler may have closed the source, which disabled it already.
  if (source.IsOpen() && source.enabled()) source.Disable();
  // If two images arrived before the cancel, only OnSourceTransfersDone is raised.
  if (cancelled && !source.delivered() && owner.OnSourceCancelled) {
    raise([&] { owner.OnSourceCancelled(owner, index); });
  }
  if (owner.OnSourceTransfersDone) raise([&] { owner.OnSourceTransfersDone(owner, index); });
  if (error) std::rethrow_exception(error);
}

TW_INT32 TwainComponent::Impl::SelectProc(TW_MEMREF context, const TW_IDENTITY* list,
                                          TW_UINT32 count, TW_INT32 default_index) {
  auto* impl = static_cast<Impl*>(context);
  // Returns -1, a cancel, if the dialog was removed after SelectSource installed this procedure.
  if (!impl->owner.SelectDialog) return -1;
  std::vector<std::string> names;
  for (TW_UINT32 i = 0; i < count; ++i) {
    names.push_back(Text(list[i].ProductName, sizeof(TW_STR32)));
  }
  return impl->owner.SelectDialog(names, default_index);
}

TwainComponent::TwainComponent(Poster post)
    : impl_(std::make_unique<Impl>(*this, std::move(post))) {}

TwainComponent::~TwainComponent() {
  // The order matters: closing the sources and the manager calls into the library, so dlclose
  // comes last. Clearing the handler makes messages that are still queued do nothing.
  UnloadSourceManager();
  impl_->token->handle = nullptr;
  if (impl_->library != nullptr) dlclose(impl_->library);
}

bool TwainComponent::LoadLibrary() {
  impl_->session.last_error.clear();
  if (impl_->library != nullptr) return true;
  const std::string path = (platform::MachineRoot() / "twain_32.so").string();
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = dlerror();
    impl_->session.last_error =
        "The TWAIN source manager could not be loaded: " + std::string(why != nullptr ? why : path);
    return false;
  }
  dlerror();  // a null symbol is told from a missing one by dlerror alone
  auto entry = reinterpret_cast<DSMENTRYPROC>(dlsym(library, "DSM_Entry"));
  if (entry == nullptr) {
    // The reason is read before dlclose, which could replace the loader's pending error text.
    const char* why = dlerror();
    impl_->session.last_error = "The TWAIN source manager " + path + " has no DSM_Entry: " +
                                std::string(why != nullptr ? why : "the symbol is null");
    dlclose(library);
    return false;
  }
  // Stored only once the entry point is known, so LibraryLoaded() being true means that dsm can be
  // called.
  impl_->library = library;
  impl_->session.dsm = entry;
  return true;
}

bool TwainComponent::LibraryLoaded() const { return impl_->library != nullptr; }

bool TwainComponent::LoadSourceManager() {
  Impl& c = *impl_;
  c.session.last_error.clear();
  if (c.session.manager_open) return true;
  if (c.library == nullptr) {
    c.session.last_error = "MSG_OPENDSM failed: the source manager library is not loaded";
    return false;
  }
  c.session.app = TW_IDENTITY{};
  c.session.app.Version.MajorNum = 1;
  c.session.app.Version.MinorNum = 0;
  c.session.app.Version.Language = TWLG_USERLOCALE;
  c.session.app.Version.Country = TWCY_USA;
  SetText(c.session.app.Version.Info, sizeof(c.session.app.Version.Info), "Application name");
  // The protocol this application is written against: TWAIN 1.9.
  c.session.app.ProtocolMajor = 1;
  c.session.app.ProtocolMinor = 9;
  c.session.app.SupportedGroups = DG_CONTROL | DG_IMAGE;
  SetText(c.session.app.Manufacturer, sizeof(c.session.app.Manufacturer),
          "Application manufacturer");
  SetText(c.session.app.ProductFamily, sizeof(c.session.app.ProductFamily), "App product family");
  SetText(c.session.app.ProductName, sizeof(c.session.app.ProductName), "App product name");
  TW_MEMREF parent = &c.session.window;
  if (const TW_UINT16 rc = c.Manager(DG_CONTROL, DAT_PARENT, MSG_OPENDSM, &parent);
      rc != TWRC_SUCCESS) {
    c.session.Failed("MSG_OPENDSM", rc, nullptr);
    return false;
  }
  c.session.manager_open = true;
  {
    std::lock_guard lock(g_registry_mu);
    // Done after opening because the manager assigns app.Id during MSG_OPENDSM, and before any
    // source can be opened, so the first notification already finds the token.
    Registry()[c.session.app.Id] = c.token;
  }
  c.session.memory = TW_ENTRYPOINT{};
  c.session.memory.Size = sizeof(TW_ENTRYPOINT);
  if (c.Manager(DG_CONTROL, DAT_ENTRYPOINT, MSG_GET, &c.session.memory) != TWRC_SUCCESS) {
    // A manager without an entry-point table leaves the structure empty, which makes FreeHandle
    // use std::free; clearing it also discards anything half filled in.
    c.session.memory = TW_ENTRYPOINT{};
  }
  return true;
}

void TwainComponent::UnloadSourceManager() {
  Impl& c = *impl_;
  if (!c.session.manager_open) return;
  // Sources must be closed while the manager is still open. The objects are destroyed further
  // down, so pointers obtained from Source() are invalid after this call.
  for (auto& source : c.sources) source->Close();
  c.Manager(DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM, nullptr);
  c.session.manager_open = false;
  {
    std::lock_guard lock(g_registry_mu);
    // Uses the Id assigned at opening, so app must not be reset before this. Later callbacks find
    // no entry and return TWRC_FAILURE.
    Registry().erase(c.session.app.Id);
  }
  c.sources.clear();
  c.enumerated = false;
}

bool TwainComponent::SourceManagerLoaded() const { return impl_->session.manager_open; }

int TwainComponent::SourceCount() {
  impl_->Enumerate();
  return impl_->session.manager_open ? static_cast<int>(impl_->sources.size()) : 0;
}

TwainSource* TwainComponent::Source(int index) {
  impl_->session.last_error.clear();
  const int count = SourceCount();
  if (index < 0 || index >= count) {
    impl_->session.last_error =
        impl_->session.manager_open
            ? "There is no TWAIN source " + std::to_string(index) + " of " + std::to_string(count)
            : "There is no TWAIN source " + std::to_string(index) +
                  ": the source manager is not open";
    return nullptr;
  }
  return impl_->sources[index].get();
}

int TwainComponent::SelectSource() {
  Impl& c = *impl_;
  c.session.last_error.clear();
  if (!c.session.manager_open) {
    c.session.last_error = "MSG_USERSELECT failed: the source manager is not open";
    return -1;
  }
  // The choice is matched by Id against the enumerated sources, so they have to be known before
  // the user picks one.
  c.Enumerate();
  TW_QUILLET_SELECTDIALOG dialog{};
  if (SelectDialog) {
    dialog.Proc = &Impl::SelectProc;
    dialog.Context = &c;
  }
  // Sent even without a SelectDialog, with a null procedure, so that one installed by an earlier
  // selection does not stay in force.
  c.Manager(DG_CONTROL, DAT_QUILLET_SELECTDIALOG, MSG_SET, &dialog);
  TW_IDENTITY chosen{};
  if (const TW_UINT16 rc = c.Manager(DG_CONTROL, DAT_IDENTITY, MSG_USERSELECT, &chosen);
      rc != TWRC_SUCCESS) {
    c.session.Failed("MSG_USERSELECT", rc, nullptr);  // TWRC_CANCEL when the user cancelled
    return -1;
  }
  for (const auto& source : c.sources) {
    if (source->id() == chosen.Id) return source->index();
  }
  c.session.last_error = "MSG_USERSELECT failed: the chosen source \"" +
                         Text(chosen.ProductName, sizeof(TW_STR32)) +
                         "\" is not among the enumerated sources";
  return -1;
}

// Returns a copy, so the text a caller holds is not emptied by the next call.
std::string TwainComponent::LastError() const { return impl_->session.last_error; }

// Uses no component state, so a handler of OnAcquireError can pass its condition code straight in.
// An empty result tells the caller to fall back on other text, such as LastError().
std::string ScannerConditionText(std::uint16_t condition_code) {
  switch (condition_code) {
    case TWCC_NOMEDIA:
      return "The document feeder is empty";
    case TWCC_PAPERJAM:
      return "Paper jam in the document feeder";
    case TWCC_PAPERDOUBLEFEED:
      return "Two sheets were fed at once";
    case TWCC_INTERLOCK:
      return "The scanner's cover is open";
    case TWCC_CHECKDEVICEONLINE:
      return "The scanner is not connected or switched off";
    case TWCC_MAXCONNECTIONS:
      return "The scanner is busy";
    default:
      return "";
  }
}

}  // namespace platform::twain
