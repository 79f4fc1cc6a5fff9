// The contract between the source manager (libtwain_32.so) and a source plug-in.
//
// How a machine root "installs TWAIN":
//   $QUILLET_ROOT/twain_32.so        present (a copy of or a link to libtwain_32.so) means TWAIN
//                                    is installed; the application component dlopen()s it.
//   $QUILLET_ROOT/twain_32/NAME.ds   one installed source plug-in ("installation"). It must be a
//                                    COPY of the plug-in file, not a link: the dynamic loader
//                                    loads one file only once per process, and each installation
//                                    keeps its own state (its configuration, its open source).
//   $QUILLET_ROOT/twain_32/NAME.conf optional configuration of that installation; the plug-in
//                                    defines its content (key=value lines for ours).
//   $QUILLET_ROOT/twain_32/.default  optional: the ProductName of the default source
//                                    (MSG_GETDEFAULT); MSG_USERSELECT writes it.
// The tool quillet-twain (and platform/twain/testing/machine_setup.h for tests) sets these up.
//
// Enumeration order: installations in byte order of NAME, and within an installation the
// plug-in's own order. The list is read when the manager loads the plug-ins, i.e. when the first
// application opens the manager (MSG_OPENDSM); plug-ins are unloaded when the last one closes it.
//
// What a plug-in exports (extern "C", default visibility; everything else should be hidden):
//
//   TW_UINT16 DS_Entry(pTW_IDENTITY origin, TW_UINT32 DG, TW_UINT16 DAT, TW_UINT16 MSG,
//                      TW_MEMREF data);
//
// What the manager sends, in this order:
//
// 1. Right after loading, with origin == nullptr:
//    DG_CONTROL / DAT_QUILLET_SETUP / MSG_SET, data = pTW_QUILLET_SETUP: the installation's name
//    and configuration file, and the manager's entry points. The plug-in resets all its state
//    here (a plug-in that the loader keeps resident may be set up again later in the process).
//    Any result but TWRC_SUCCESS makes the manager skip the installation.
//    (The TWAIN 2 message DG_CONTROL / DAT_ENTRYPOINT / MSG_SET with a pTW_ENTRYPOINT follows,
//    so a plug-in may take the entry from either.)
// 2. Enumeration, once per load, with origin == nullptr:
//    DG_CONTROL / DAT_IDENTITY / MSG_GETFIRST, then MSG_GETNEXT until the plug-in answers
//    TWRC_ENDOFLIST; data = pTW_IDENTITY. On entry the manager has already written into Id the
//    Id this source will carry (unique in the process); the plug-in fills every other field and
//    must remember which of its devices got that Id. A plug-in may publish any number of sources
//    (the SANE bridge: one per SANE device; zero is fine).
// 3. Opening: origin = the application's identity, DG_CONTROL / DAT_IDENTITY / MSG_OPENDS,
//    data = pTW_IDENTITY of the source as enumerated (its Id tells the plug-in which device).
//    The plug-in keeps a copy of both identities: it needs them to notify the application.
//    The manager opens at most one source of an installation at a time (a second MSG_OPENDS
//    is refused with TWCC_MAXCONNECTIONS), so every later triplet goes to that open source.
// 4. Every triplet the application addresses to the open source, unchanged (origin = the
//    application), except DAT_CALLBACK/DAT_CALLBACK2 MSG_REGISTER_CALLBACK and DAT_EVENT
//    MSG_PROCESSEVENT, which the manager handles itself.
// 5. Closing: DG_CONTROL / DAT_IDENTITY / MSG_CLOSEDS. A source that is still enabled when the
//    application closes it or closes the manager is first sent DAT_USERINTERFACE MSG_DISABLEDS
//    by the manager. After MSG_CLOSEDS returns, the plug-in must not call the manager for this
//    source any more (join any worker thread before returning).
// 6. Before unloading, with origin == nullptr: DG_CONTROL / DAT_QUILLET_SETUP / MSG_RESET.
//
// Notifying the application (from any thread, also from inside a DS_Entry call):
//   setup.Entry.DSM_Entry(&own_identity, &application_identity, DG_CONTROL, DAT_NULL,
//                         MSG_XFERREADY | MSG_CLOSEDSREQ | MSG_CLOSEDSOK | MSG_DEVICEEVENT,
//                         nullptr);
// The manager calls the callback the application registered for this source (on the caller's
// thread; the application's component posts it to its own thread) or, without a callback,
// queues the message for the application's next DAT_EVENT MSG_PROCESSEVENT.
//
// Memory: containers (TW_CAPABILITY::hContainer) and native images (the TW_HANDLE written by
// DAT_IMAGENATIVEXFER MSG_GET, a DIB: BITMAPINFOHEADER, palette, bottom-up rows padded to 4
// bytes, see dib.h) are single std::malloc blocks (Entry.DSM_MemAllocate); the receiving side
// frees them with std::free (Entry.DSM_MemFree).
//
// Selection dialog: MSG_USERSELECT needs a dialog that the application registers with the
// manager (DAT_QUILLET_SELECTDIALOG below); without one it fails with TWCC_BUMMER.
#ifndef QUILLET_PLATFORM_TWAIN_SOURCE_PLUGIN_H_
#define QUILLET_PLATFORM_TWAIN_SOURCE_PLUGIN_H_

#include "platform/twain/twain.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Platform triplets (custom range). */
#define DAT_QUILLET_SETUP (DAT_CUSTOMBASE + 0x0051)
#define DAT_QUILLET_SELECTDIALOG (DAT_CUSTOMBASE + 0x0052)

/* A capability of the platform's sources (TWTY_UINT16, one value): how many seconds a transfer
   may go without a byte from the device before the source gives the page up (a driver hung in
   its read); 0, the default, waits for ever. A source without it refuses it, and waits. */
#define CAP_QUILLET_READSTALL 0x8051

#define TW_QUILLET_PATH_MAX 4096

/* Sent to a plug-in right after loading (DAT_QUILLET_SETUP MSG_SET). */
typedef struct {
  TW_UINT32 Size;                        /* sizeof(TW_QUILLET_SETUP) */
  char InstallName[256];                 /* NAME of twain_32/NAME.ds */
  char PluginPath[TW_QUILLET_PATH_MAX];  /* full path of twain_32/NAME.ds */
  char ConfigPath[TW_QUILLET_PATH_MAX];  /* full path of twain_32/NAME.conf, "" when absent */
  char MachineRoot[TW_QUILLET_PATH_MAX]; /* the machine root ($QUILLET_ROOT) in force */
  TW_ENTRYPOINT Entry;                   /* the manager's entry and memory functions */
} TW_QUILLET_SETUP, *pTW_QUILLET_SETUP;

/* The application's source selection dialog: shows the sources, returns the index (into
   `sources`) of the chosen one, or -1 when the user cancels. Called on the application's thread
   from inside its MSG_USERSELECT call. */
typedef TW_INT32 (*TW_QUILLET_SELECTPROC)(TW_MEMREF context, const TW_IDENTITY* sources,
                                          TW_UINT32 count, TW_INT32 default_index);

/* DSM_Entry(app, nullptr, DG_CONTROL, DAT_QUILLET_SELECTDIALOG, MSG_SET, pTW_QUILLET_SELECTDIALOG)
   registers the dialog for that application (Proc == nullptr removes it). */
typedef struct {
  TW_QUILLET_SELECTPROC Proc;
  TW_MEMREF Context;
} TW_QUILLET_SELECTDIALOG, *pTW_QUILLET_SELECTDIALOG;

/* The plug-in's export. */
typedef TW_UINT16 (*TW_QUILLET_DSENTRY)(pTW_IDENTITY origin, TW_UINT32 DG, TW_UINT16 DAT,
                                        TW_UINT16 MSG, TW_MEMREF data);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // QUILLET_PLATFORM_TWAIN_SOURCE_PLUGIN_H_
