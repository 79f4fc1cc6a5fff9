// The subset of TWAIN (1.9 with the 2.x additions this platform uses) that the source manager,
// the sources and the application component share.
//
// Layout notes for this platform (every piece is built with this header, so these are the
// binary contract):
// - Structures use the compiler's natural alignment (no #pragma pack).
// - TW_INT32/TW_UINT32 are 32 bits; TW_HANDLE and TW_MEMREF are pointers.
// - A TW_HANDLE that carries a container or a native image is a pointer to one block from
//   std::malloc (TW_ENTRYPOINT::DSM_MemAllocate); the receiver frees it with std::free
//   (DSM_MemFree). DSM_MemLock returns the handle itself and DSM_MemUnlock does nothing.
// - Items of TW_ONEVALUE and TW_RANGE live in their TW_UINT32 fields: a value of at most four
//   bytes is stored in the field's first bytes (memcpy; little-endian, so a TW_UINT16 also reads
//   back as the field's value). A larger item of a one-value (a string, a frame) begins at the
//   field and the block is allocated long enough to hold it.
// - Items of TW_ENUMERATION and TW_ARRAY follow each other in ItemList without padding, each
//   TwainItemSize(ItemType) bytes long; read and write them with memcpy.
#ifndef QUILLET_PLATFORM_TWAIN_TWAIN_H_
#define QUILLET_PLATFORM_TWAIN_TWAIN_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Basic types. */
typedef char TW_INT8;
typedef int16_t TW_INT16;
typedef int32_t TW_INT32;
typedef uint8_t TW_UINT8;
typedef uint16_t TW_UINT16;
typedef uint32_t TW_UINT32;
typedef uint16_t TW_BOOL;
typedef void* TW_HANDLE;
typedef void* TW_MEMREF;
typedef uintptr_t TW_UINTPTR;

typedef TW_INT8* pTW_INT8;
typedef TW_INT16* pTW_INT16;
typedef TW_INT32* pTW_INT32;
typedef TW_UINT8* pTW_UINT8;
typedef TW_UINT16* pTW_UINT16;
typedef TW_UINT32* pTW_UINT32;
typedef TW_BOOL* pTW_BOOL;

/* Strings: NUL-terminated, in the system's ANSI code page; the arrays are two bytes longer than
   the name says (TWAIN's own convention, keeping following fields even-aligned). */
typedef char TW_STR32[34];
typedef char TW_STR64[66];
typedef char TW_STR128[130];
typedef char TW_STR255[256];
typedef char TW_STR1024[1026];

#define TW_TRUE 1
#define TW_FALSE 0

/* Fixed-point number: Whole + Frac / 65536. */
typedef struct {
  TW_INT16 Whole;
  TW_UINT16 Frac;
} TW_FIX32, *pTW_FIX32;

typedef struct {
  TW_UINT16 MajorNum;
  TW_UINT16 MinorNum;
  TW_UINT16 Language; /* TWLG_* */
  TW_UINT16 Country;  /* TWCY_* */
  TW_STR32 Info;
} TW_VERSION, *pTW_VERSION;

typedef struct {
  TW_UINT32 Id; /* assigned by the source manager; unique within the process */
  TW_VERSION Version;
  TW_UINT16 ProtocolMajor;
  TW_UINT16 ProtocolMinor;
  TW_UINT32 SupportedGroups; /* DG_* | DF_* */
  TW_STR32 Manufacturer;
  TW_STR32 ProductFamily;
  TW_STR32 ProductName;
} TW_IDENTITY, *pTW_IDENTITY;

typedef struct {
  TW_FIX32 Left;
  TW_FIX32 Top;
  TW_FIX32 Right;
  TW_FIX32 Bottom;
} TW_FRAME, *pTW_FRAME;

typedef struct {
  TW_FRAME Frame;
  TW_UINT32 DocumentNumber;
  TW_UINT32 PageNumber;
  TW_UINT32 FrameNumber;
} TW_IMAGELAYOUT, *pTW_IMAGELAYOUT;

typedef struct {
  TW_UINT16 Cap;        /* CAP_* / ICAP_* */
  TW_UINT16 ConType;    /* TWON_*; TWON_DONTCARE16 on MSG_GET */
  TW_HANDLE hContainer; /* one malloc block; see the notes at the top */
} TW_CAPABILITY, *pTW_CAPABILITY;

/* Containers. */
typedef struct {
  TW_UINT16 ItemType;
  TW_UINT32 Item;
} TW_ONEVALUE, *pTW_ONEVALUE;

typedef struct {
  TW_UINT16 ItemType;
  TW_UINT32 NumItems;
  TW_UINT32 CurrentIndex;
  TW_UINT32 DefaultIndex;
  TW_UINT8 ItemList[1];
} TW_ENUMERATION, *pTW_ENUMERATION;

typedef struct {
  TW_UINT16 ItemType;
  TW_UINT32 NumItems;
  TW_UINT8 ItemList[1];
} TW_ARRAY, *pTW_ARRAY;

typedef struct {
  TW_UINT16 ItemType;
  TW_UINT32 MinValue;
  TW_UINT32 MaxValue;
  TW_UINT32 StepSize;
  TW_UINT32 DefaultValue;
  TW_UINT32 CurrentValue;
} TW_RANGE, *pTW_RANGE;

/* Bytes of a TW_ENUMERATION / TW_ARRAY block holding `count` items of `item_size` bytes. */
#define TW_ENUMERATION_SIZE(count, item_size) \
  (offsetof(TW_ENUMERATION, ItemList) + (size_t)(count) * (size_t)(item_size))
#define TW_ARRAY_SIZE(count, item_size) \
  (offsetof(TW_ARRAY, ItemList) + (size_t)(count) * (size_t)(item_size))

typedef struct {
  TW_STR255 FileName; /* full path, ANSI code page */
  TW_UINT16 Format;   /* TWFF_* */
  TW_INT16 VRefNum;   /* unused here */
} TW_SETUPFILEXFER, *pTW_SETUPFILEXFER;

typedef struct {
  TW_BOOL ShowUI;
  TW_BOOL ModalUI;
  TW_HANDLE hParent; /* the application's (stand-in) window */
} TW_USERINTERFACE, *pTW_USERINTERFACE;

/* TW_PENDINGXFERS::Count of a source that goes on until its feeder is empty and cannot tell how
   many pages are left. */
#define TW_PENDINGXFERS_UNKNOWN 0xFFFF

typedef struct {
  TW_UINT16 Count; /* images still pending; 0xFFFF (-1) = unknown number */
  union {
    TW_UINT32 EOJ;
    TW_UINT32 Reserved;
  };
} TW_PENDINGXFERS, *pTW_PENDINGXFERS;

typedef struct {
  TW_UINT16 ConditionCode; /* TWCC_* */
  union {
    TW_UINT16 Data;
    TW_UINT16 Reserved;
  };
} TW_STATUS, *pTW_STATUS;

typedef struct {
  TW_MEMREF pEvent;    /* the application's event; unused here (no window messages) */
  TW_UINT16 TWMessage; /* out: MSG_XFERREADY, MSG_CLOSEDSREQ, ... or MSG_NULL */
} TW_EVENT, *pTW_EVENT;

/* The application's callback (DAT_CALLBACK MSG_REGISTER_CALLBACK): the manager calls it with the
   source as origin and the application as destination; see source_plugin.h for its thread. */
typedef TW_UINT16 (*TWAIN_CALLBACK)(pTW_IDENTITY origin, pTW_IDENTITY dest, TW_UINT32 DG,
                                    TW_UINT16 DAT, TW_UINT16 MSG, TW_MEMREF data);

typedef struct {
  TW_MEMREF CallBackProc; /* a TWAIN_CALLBACK */
  TW_UINT32 RefCon;
  TW_INT16 Message;
} TW_CALLBACK, *pTW_CALLBACK;

typedef struct {
  TW_MEMREF CallBackProc; /* a TWAIN_CALLBACK */
  TW_UINTPTR RefCon;
  TW_INT16 Message;
} TW_CALLBACK2, *pTW_CALLBACK2;

/* The manager's entry and memory functions (TWAIN 2). */
typedef TW_UINT16 (*DSMENTRYPROC)(pTW_IDENTITY origin, pTW_IDENTITY dest, TW_UINT32 DG,
                                  TW_UINT16 DAT, TW_UINT16 MSG, TW_MEMREF data);
typedef TW_UINT16 (*DSENTRYPROC)(pTW_IDENTITY origin, TW_UINT32 DG, TW_UINT16 DAT, TW_UINT16 MSG,
                                 TW_MEMREF data);
typedef TW_HANDLE (*DSM_MEMALLOCATE)(TW_UINT32 size);
typedef void (*DSM_MEMFREE)(TW_HANDLE handle);
typedef TW_MEMREF (*DSM_MEMLOCK)(TW_HANDLE handle);
typedef void (*DSM_MEMUNLOCK)(TW_HANDLE handle);

typedef struct {
  TW_UINT32 Size; /* sizeof(TW_ENTRYPOINT) */
  DSMENTRYPROC DSM_Entry;
  DSM_MEMALLOCATE DSM_MemAllocate;
  DSM_MEMFREE DSM_MemFree;
  DSM_MEMLOCK DSM_MemLock;
  DSM_MEMUNLOCK DSM_MemUnlock;
} TW_ENTRYPOINT, *pTW_ENTRYPOINT;

/* Data groups and flags of TW_IDENTITY::SupportedGroups. */
#define DG_CONTROL 0x0001UL
#define DG_IMAGE 0x0002UL
#define DG_AUDIO 0x0004UL
#define DF_DSM2 0x10000000UL
#define DF_APP2 0x20000000UL
#define DF_DS2 0x40000000UL
#define DG_MASK 0xFFFFUL

/* Data argument types. */
#define DAT_NULL 0x0000
#define DAT_CUSTOMBASE 0x8000
#define DAT_CAPABILITY 0x0001
#define DAT_EVENT 0x0002
#define DAT_IDENTITY 0x0003
#define DAT_PARENT 0x0004
#define DAT_PENDINGXFERS 0x0005
#define DAT_SETUPMEMXFER 0x0006
#define DAT_SETUPFILEXFER 0x0007
#define DAT_STATUS 0x0008
#define DAT_USERINTERFACE 0x0009
#define DAT_XFERGROUP 0x000a
#define DAT_CUSTOMDSDATA 0x000c
#define DAT_DEVICEEVENT 0x000d
#define DAT_FILESYSTEM 0x000e
#define DAT_PASSTHRU 0x000f
#define DAT_CALLBACK 0x0010
#define DAT_STATUSUTF8 0x0011
#define DAT_CALLBACK2 0x0012
#define DAT_IMAGEINFO 0x0101
#define DAT_IMAGELAYOUT 0x0102
#define DAT_IMAGEMEMXFER 0x0103
#define DAT_IMAGENATIVEXFER 0x0104
#define DAT_IMAGEFILEXFER 0x0105
#define DAT_ENTRYPOINT 0x0403

/* Messages. */
#define MSG_NULL 0x0000
#define MSG_CUSTOMBASE 0x8000
#define MSG_GET 0x0001
#define MSG_GETCURRENT 0x0002
#define MSG_GETDEFAULT 0x0003
#define MSG_GETFIRST 0x0004
#define MSG_GETNEXT 0x0005
#define MSG_SET 0x0006
#define MSG_RESET 0x0007
#define MSG_QUERYSUPPORT 0x0008
#define MSG_XFERREADY 0x0101
#define MSG_CLOSEDSREQ 0x0102
#define MSG_CLOSEDSOK 0x0103
#define MSG_DEVICEEVENT 0x0104
#define MSG_OPENDSM 0x0301
#define MSG_CLOSEDSM 0x0302
#define MSG_OPENDS 0x0401
#define MSG_CLOSEDS 0x0402
#define MSG_USERSELECT 0x0403
#define MSG_DISABLEDS 0x0501
#define MSG_ENABLEDS 0x0502
#define MSG_ENABLEDSUIONLY 0x0503
#define MSG_PROCESSEVENT 0x0601
#define MSG_ENDXFER 0x0701
#define MSG_STOPFEEDER 0x0702
#define MSG_REGISTER_CALLBACK 0x0902

/* Return codes. */
#define TWRC_SUCCESS 0
#define TWRC_FAILURE 1
#define TWRC_CHECKSTATUS 2
#define TWRC_CANCEL 3
#define TWRC_DSEVENT 4
#define TWRC_NOTDSEVENT 5
#define TWRC_XFERDONE 6
#define TWRC_ENDOFLIST 7
#define TWRC_INFONOTSUPPORTED 8
#define TWRC_DATANOTAVAILABLE 9
#define TWRC_BUSY 10
#define TWRC_SCANNERLOCKED 11

/* Condition codes. */
#define TWCC_SUCCESS 0
#define TWCC_BUMMER 1
#define TWCC_LOWMEMORY 2
#define TWCC_NODS 3
#define TWCC_MAXCONNECTIONS 4
#define TWCC_OPERATIONERROR 5
#define TWCC_BADCAP 6
#define TWCC_BADPROTOCOL 9
#define TWCC_BADVALUE 10
#define TWCC_SEQERROR 11
#define TWCC_BADDEST 12
#define TWCC_CAPUNSUPPORTED 13
#define TWCC_CAPBADOPERATION 14
#define TWCC_CAPSEQERROR 15
#define TWCC_DENIED 16
#define TWCC_FILEEXISTS 17
#define TWCC_FILENOTFOUND 18
#define TWCC_NOTEMPTY 19
#define TWCC_PAPERJAM 20
#define TWCC_PAPERDOUBLEFEED 21
#define TWCC_FILEWRITEERROR 22
#define TWCC_CHECKDEVICEONLINE 23
#define TWCC_INTERLOCK 24
#define TWCC_DAMAGEDCORNER 25
#define TWCC_FOCUSERROR 26
#define TWCC_DOCTOOLIGHT 27
#define TWCC_DOCTOODARK 28
#define TWCC_NOMEDIA 29

/* Container types. */
#define TWON_ARRAY 3
#define TWON_ENUMERATION 4
#define TWON_ONEVALUE 5
#define TWON_RANGE 6
#define TWON_DONTCARE16 0xffff

/* Item types. */
#define TWTY_INT8 0x0000
#define TWTY_INT16 0x0001
#define TWTY_INT32 0x0002
#define TWTY_UINT8 0x0003
#define TWTY_UINT16 0x0004
#define TWTY_UINT32 0x0005
#define TWTY_BOOL 0x0006
#define TWTY_FIX32 0x0007
#define TWTY_FRAME 0x0008
#define TWTY_STR32 0x0009
#define TWTY_STR64 0x000a
#define TWTY_STR128 0x000b
#define TWTY_STR255 0x000c
#define TWTY_HANDLE 0x000f

/* Bytes of one item of a type; 0 for an unknown type. */
static inline size_t TwainItemSize(TW_UINT16 item_type) {
  switch (item_type) {
    case TWTY_INT8:
    case TWTY_UINT8:
      return 1;
    case TWTY_INT16:
    case TWTY_UINT16:
    case TWTY_BOOL:
      return 2;
    case TWTY_INT32:
    case TWTY_UINT32:
    case TWTY_FIX32:
      return 4;
    case TWTY_FRAME:
      return sizeof(TW_FRAME);
    case TWTY_STR32:
      return sizeof(TW_STR32);
    case TWTY_STR64:
      return sizeof(TW_STR64);
    case TWTY_STR128:
      return sizeof(TW_STR128);
    case TWTY_STR255:
      return sizeof(TW_STR255);
    case TWTY_HANDLE:
      return sizeof(TW_HANDLE);
    default:
      return 0;
  }
}

/* ICAP_XFERMECH */
#define TWSX_NATIVE 0
#define TWSX_FILE 1
#define TWSX_MEMORY 2
#define TWSX_MEMFILE 4

/* ICAP_PIXELTYPE */
#define TWPT_BW 0
#define TWPT_GRAY 1
#define TWPT_RGB 2
#define TWPT_PALETTE 3

/* ICAP_UNITS */
#define TWUN_INCHES 0
#define TWUN_CENTIMETERS 1
#define TWUN_PICAS 2
#define TWUN_POINTS 3
#define TWUN_TWIPS 4
#define TWUN_PIXELS 5
#define TWUN_MILLIMETERS 6

/* ICAP_IMAGEFILEFORMAT, TW_SETUPFILEXFER::Format */
#define TWFF_TIFF 0
#define TWFF_PICT 1
#define TWFF_BMP 2
#define TWFF_XBM 3
#define TWFF_JFIF 4
#define TWFF_FPX 5
#define TWFF_TIFFMULTI 6
#define TWFF_PNG 7
#define TWFF_SPIFF 8
#define TWFF_EXIF 9
#define TWFF_PDF 10

/* CAP_DUPLEX */
#define TWDX_NONE 0
#define TWDX_1PASSDUPLEX 1
#define TWDX_2PASSDUPLEX 2

/* The document feeder, as the sources of this platform drive it:
   - CAP_FEEDERENABLED (TW_BOOL) false: the glass, one image per enabling unless CAP_XFERCOUNT
     says more. True: the feeder; CAP_XFERCOUNT -1 scans until the feeder is empty.
   - CAP_DUPLEX (TW_UINT16, TWDX_*, read-only) says whether the feeder scans both sides;
     CAP_DUPLEXENABLED (TW_BOOL) asks for both: each sheet gives two images, front then back.
   - CAP_AUTOFEED (TW_BOOL) feeds the next sheet as soon as one is out: it reads true where the
     source has a feeder (always on there), false where it has none.
   - CAP_FEEDERLOADED (TW_BOOL, read-only): false when the source knows its feeder is empty.
   - After each image MSG_ENDXFER reports the images still pending in TW_PENDINGXFERS.Count:
     0 ends the acquisition normally (the feeder ran empty or CAP_XFERCOUNT was reached),
     TW_PENDINGXFERS_UNKNOWN means another sheet was fed.
   - A feeder that is empty before the first sheet is announced like an image: its transfer
     fails with TWRC_FAILURE and TWCC_NOMEDIA (MSG_ENABLEDS itself succeeds, because a source may
     learn it only by trying to feed). A jam (TWCC_PAPERJAM), a double feed
     (TWCC_PAPERDOUBLEFEED) or an open cover (TWCC_INTERLOCK) fails that image's transfer, and
     the MSG_ENDXFER after it reports 0 pending: the images before it were delivered and stay. */

/* ICAP_COMPRESSION */
#define TWCP_NONE 0

/* MSG_QUERYSUPPORT flags */
#define TWQC_GET 0x0001
#define TWQC_SET 0x0002
#define TWQC_GETDEFAULT 0x0004
#define TWQC_GETCURRENT 0x0008
#define TWQC_RESET 0x0010

/* Language and country of TW_VERSION. */
#define TWLG_USERLOCALE 0xFFFF /* -1 */
#define TWLG_ENGLISH_USA 13
#define TWCY_USA 1

/* Protocol version this platform speaks. */
#define TWON_PROTOCOLMAJOR 2
#define TWON_PROTOCOLMINOR 4

/* Capabilities. */
#define CAP_XFERCOUNT 0x0001
#define ICAP_COMPRESSION 0x0100
#define ICAP_PIXELTYPE 0x0101
#define ICAP_UNITS 0x0102
#define ICAP_XFERMECH 0x0103
#define CAP_AUTHOR 0x1000
#define CAP_CAPTION 0x1001
#define CAP_FEEDERENABLED 0x1002
#define CAP_FEEDERLOADED 0x1003
#define CAP_SUPPORTEDCAPS 0x1005
#define CAP_AUTOFEED 0x1007
#define CAP_INDICATORS 0x100B
#define CAP_PAPERDETECTABLE 0x100D
#define CAP_UICONTROLLABLE 0x100E
#define CAP_DEVICEONLINE 0x100F
#define CAP_DUPLEX 0x1012
#define CAP_DUPLEXENABLED 0x1013
#define ICAP_IMAGEFILEFORMAT 0x110C
#define ICAP_PHYSICALWIDTH 0x1111
#define ICAP_PHYSICALHEIGHT 0x1112
#define ICAP_XNATIVERESOLUTION 0x1116
#define ICAP_YNATIVERESOLUTION 0x1117
#define ICAP_XRESOLUTION 0x1118
#define ICAP_YRESOLUTION 0x1119
#define ICAP_BITDEPTH 0x112B

/* The manager's exported entry (libtwain_32.so, installed as $QUILLET_ROOT/twain_32.so). */
TW_UINT16 DSM_Entry(pTW_IDENTITY origin, pTW_IDENTITY dest, TW_UINT32 DG, TW_UINT16 DAT,
                    TW_UINT16 MSG, TW_MEMREF data);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // QUILLET_PLATFORM_TWAIN_TWAIN_H_
