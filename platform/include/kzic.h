// The message-queuing client interface: types, the four descriptor records,
// the ten verbs and the values they take. The package (kzobj), the client
// library libkzic.so and the queue-manager server all build on this header.
// Plain data and declarations only; nothing here keeps state.
#ifndef KZIC_H
#define KZIC_H

#include <stddef.h>
#include <stdint.h>

typedef int32_t KZLONG;
typedef KZLONG KZHCONN;
typedef KZLONG KZHOBJ;
typedef unsigned char KZCHAR;
typedef unsigned char KZBYTE;

typedef KZCHAR KZCHAR4[4];
typedef KZCHAR KZCHAR8[8];
typedef KZCHAR KZCHAR12[12];
typedef KZCHAR KZCHAR28[28];
typedef KZCHAR KZCHAR32[32];
typedef KZCHAR KZCHAR48[48];
typedef KZBYTE KZBYTE24[24];
typedef KZBYTE KZBYTE32[32];

typedef KZLONG* PKZLONG;
typedef KZHCONN* PKZHCONN;
typedef KZHOBJ* PKZHOBJ;
typedef KZCHAR* PKZCHAR;
typedef void* PKZVOID;

// Object descriptor: names the queue that KZOPEN opens.
typedef struct tagKZOD {
  KZCHAR4 StrucId;
  KZLONG Version;
  KZLONG ObjectType;
  KZCHAR48 ObjectName;
  KZCHAR48 ObjectQMgrName;
  KZCHAR48 DynamicQName;
  KZCHAR12 AlternateUserId;
} KZOD;

// Message descriptor: describes the message that KZPUT writes or KZGET returns.
typedef struct tagKZMD {
  KZCHAR4 StrucId;
  KZLONG Version;
  KZLONG Report;
  KZLONG MsgType;
  KZLONG Expiry;
  KZLONG Feedback;
  KZLONG Encoding;
  KZLONG CodedCharSetId;
  KZCHAR8 Format;
  KZLONG Priority;
  KZLONG Persistence;
  KZBYTE24 MsgId;
  KZBYTE24 CorrelId;
  KZLONG BackoutCount;
  KZCHAR48 ReplyToQ;
  KZCHAR48 ReplyToQMgr;
  KZCHAR12 UserIdentifier;
  KZBYTE32 AccountingToken;
  KZCHAR32 ApplIdentityData;
  KZLONG PutApplType;
  KZCHAR28 PutApplName;
  KZCHAR8 PutDate;
  KZCHAR8 PutTime;
  KZCHAR4 ApplOriginData;
} KZMD;

// Put-message options.
typedef struct tagKZPMO {
  KZCHAR4 StrucId;
  KZLONG Version;
  KZLONG Options;
  KZLONG Timeout;
  KZHOBJ Context;
  KZLONG KnownDestCount;
  KZLONG UnknownDestCount;
  KZLONG InvalidDestCount;
  KZCHAR48 ResolvedQName;
  KZCHAR48 ResolvedQMgrName;
} KZPMO;

// Get-message options.
typedef struct tagKZGMO {
  KZCHAR4 StrucId;
  KZLONG Version;
  KZLONG Options;
  KZLONG WaitInterval;
  KZLONG Signal1;
  KZLONG Signal2;
  KZCHAR48 ResolvedQName;
} KZGMO;

#ifdef __cplusplus
// The records are a binary interface with the client library: pin them.
static_assert(sizeof(KZLONG) == 4);
static_assert(sizeof(KZOD) == 168);
static_assert(sizeof(KZMD) == 324);
static_assert(sizeof(KZPMO) == 128);
static_assert(sizeof(KZGMO) == 72);
static_assert(offsetof(KZOD, ObjectName) == 12);
static_assert(offsetof(KZOD, ObjectQMgrName) == 60);
static_assert(offsetof(KZOD, DynamicQName) == 108);
static_assert(offsetof(KZOD, AlternateUserId) == 156);
static_assert(offsetof(KZMD, Format) == 32);
static_assert(offsetof(KZMD, MsgId) == 48);
static_assert(offsetof(KZMD, CorrelId) == 72);
static_assert(offsetof(KZMD, BackoutCount) == 96);
static_assert(offsetof(KZMD, ReplyToQ) == 100);
static_assert(offsetof(KZMD, ReplyToQMgr) == 148);
static_assert(offsetof(KZMD, UserIdentifier) == 196);
static_assert(offsetof(KZMD, AccountingToken) == 208);
static_assert(offsetof(KZMD, ApplIdentityData) == 240);
static_assert(offsetof(KZMD, PutApplType) == 272);
static_assert(offsetof(KZMD, PutApplName) == 276);
static_assert(offsetof(KZMD, PutDate) == 304);
static_assert(offsetof(KZMD, PutTime) == 312);
static_assert(offsetof(KZMD, ApplOriginData) == 320);
static_assert(offsetof(KZPMO, Context) == 16);
static_assert(offsetof(KZPMO, ResolvedQName) == 32);
static_assert(offsetof(KZPMO, ResolvedQMgrName) == 80);
static_assert(offsetof(KZGMO, WaitInterval) == 12);
static_assert(offsetof(KZGMO, ResolvedQName) == 24);
#endif

// ---- Values ----------------------------------------------------------------

enum {
  // Completion codes.
  KZCC_OK = 0,
  KZCC_WARNING = 1,
  KZCC_FAILED = 2,

  KZOT_Q = 1,  // ObjectType: queue

  // KZOPEN options.
  KZOO_INPUT_AS_Q_DEF = 1,
  KZOO_INPUT_SHARED = 2,
  KZOO_INPUT_EXCLUSIVE = 4,
  KZOO_BROWSE = 8,
  KZOO_OUTPUT = 16,
  KZOO_INQUIRE = 32,
  KZOO_SET = 64,
  KZOO_SAVE_ALL_CONTEXT = 128,
  KZOO_FAIL_IF_QUIESCING = 8192,

  KZCO_NONE = 0,  // KZCLOSE options

  // KZGMO Options.
  KZGMO_WAIT = 1,
  KZGMO_SYNCPOINT = 2,
  KZGMO_NO_SYNCPOINT = 4,
  KZGMO_BROWSE_FIRST = 16,
  KZGMO_BROWSE_NEXT = 32,
  KZGMO_ACCEPT_TRUNCATED_MSG = 64,
  KZGMO_FAIL_IF_QUIESCING = 8192,
  KZGMO_CONVERT = 16384,
  KZWI_UNLIMITED = -1,

  // KZPMO Options.
  KZPMO_SYNCPOINT = 2,
  KZPMO_NO_SYNCPOINT = 4,
  KZPMO_DEFAULT_CONTEXT = 32,
  KZPMO_FAIL_IF_QUIESCING = 8192,

  // KZMD values.
  KZMT_REQUEST = 1,
  KZMT_REPLY = 2,
  KZMT_DATAGRAM = 8,
  KZPER_NOT_PERSISTENT = 0,
  KZPER_PERSISTENT = 1,
  KZPER_AS_Q_DEF = 2,
  KZPRI_AS_Q_DEF = -1,
  KZEI_UNLIMITED = -1,
  KZENC_NATIVE = 546,
  KZAT_UNIX = 6,  // PutApplType of messages put on this platform

  // KZINQ/KZSET selectors: integer attributes below 1000, character ones above.
  KZIA_CURRENT_DEPTH = 1,
  KZIA_MAX_DEPTH = 2,
  KZIA_OPEN_INPUT_COUNT = 3,
  KZIA_OPEN_OUTPUT_COUNT = 4,
  KZIA_INHIBIT_GET = 5,  // 0 allowed, 1 inhibited
  KZIA_INHIBIT_PUT = 6,
  KZIA_MAX_MSG_LENGTH = 7,
  KZIA_DEF_PERSISTENCE = 8,
  KZIA_Q_TYPE = 9,  // 1 local, 2 model, 3 alias
  KZCA_Q_NAME = 1001,  // 48 characters
  KZCA_Q_DESC = 1002,  // 64 characters
};

// Reason codes. Numbers are this interface's own; docs/kzic.md explains each.
enum {
  KZRC_NONE = 0,

  // Connection.
  KZRC_QMGR_NOT_AVAILABLE = 1001,  // no server answers at the address
  KZRC_QMGR_NAME_UNKNOWN = 1002,   // no table or run directory knows the name
  KZRC_QMGR_NAME_MISMATCH = 1003,  // the server runs another queue manager
  KZRC_CONNECTION_BROKEN = 1004,   // the connection ended; every later verb too
  KZRC_NOT_AUTHORIZED = 1005,      // peer check or access token refused
  KZRC_HCONN_ERROR = 1006,         // not a connection handle of this process
  KZRC_SERVER_TIMEOUT = 1007,      // the server did not answer in time
  KZRC_PROTOCOL_ERROR = 1008,      // the peer sent something unreadable
  KZRC_RESOURCE_PROBLEM = 1009,    // out of memory or handles
  KZRC_QMGR_QUIESCING = 1010,      // the queue manager is stopping
  KZRC_NOT_SUPPORTED = 1011,       // this kind of server cannot do what was asked

  // Objects.
  KZRC_UNKNOWN_OBJECT_NAME = 2001,
  KZRC_OD_ERROR = 2002,            // bad StrucId or Version
  KZRC_OBJECT_TYPE_ERROR = 2003,   // ObjectType is not a queue
  KZRC_OPTIONS_ERROR = 2004,       // open, close, put or get options not valid
  KZRC_HOBJ_ERROR = 2005,          // not an object handle of this connection
  KZRC_OBJECT_IN_USE = 2006,       // exclusive input held by another handle
  KZRC_DYNAMIC_Q_NAME_ERROR = 2007,
  KZRC_NOT_OPEN_FOR_OUTPUT = 2008,
  KZRC_NOT_OPEN_FOR_INPUT = 2009,
  KZRC_NOT_OPEN_FOR_BROWSE = 2010,
  KZRC_NOT_OPEN_FOR_INQUIRE = 2011,
  KZRC_NOT_OPEN_FOR_SET = 2012,
  KZRC_ALIAS_TARGET_ERROR = 2013,  // alias names no usable queue
  KZRC_OBJECT_DELETED = 2014,      // the queue went away while open
  KZRC_MODEL_NEEDS_DYNAMIC = 2015, // a model queue opened without DynamicQName
  KZRC_OBJECT_ALREADY_EXISTS = 2016,  // DynamicQName without "*" names an existing queue
  KZRC_OBJECT_PROTECTED = 2017,    // KZSET of a system queue's attribute other than its description

  // Messages.
  KZRC_NO_MSG_AVAILABLE = 3001,
  KZRC_TRUNCATED_MSG_ACCEPTED = 3002,  // warning: removed, data cut
  KZRC_TRUNCATED_MSG_FAILED = 3003,    // failed: kept on the queue
  KZRC_Q_FULL = 3004,
  KZRC_MSG_TOO_BIG_FOR_Q = 3005,
  KZRC_PUT_INHIBITED = 3006,
  KZRC_GET_INHIBITED = 3007,
  KZRC_MD_ERROR = 3008,
  KZRC_PMO_ERROR = 3009,
  KZRC_GMO_ERROR = 3010,
  KZRC_PRIORITY_ERROR = 3011,
  KZRC_PERSISTENCE_ERROR = 3012,
  KZRC_EXPIRY_ERROR = 3013,
  KZRC_DATA_LENGTH_ERROR = 3014,
  KZRC_BUFFER_ERROR = 3015,            // null buffer with a nonzero length
  KZRC_MSG_DAMAGED = 3016,             // stored data damaged: refused and moved aside

  // Attributes and units of work.
  KZRC_SELECTOR_ERROR = 4001,
  KZRC_SELECTOR_COUNT_ERROR = 4002,
  KZRC_INT_COUNT_ERROR = 4003,
  KZRC_CHAR_LENGTH_ERROR = 4004,
  KZRC_SET_VALUE_ERROR = 4005,
  KZRC_BACKED_OUT = 4006,

  KZRC_UNEXPECTED_ERROR = 9001,
};

// ---- Verbs -------------------------------------------------------------------
// Each writes its completion code and reason code through the last two
// arguments. Read-only scalars go by value, records and buffers by pointer.
#ifdef __cplusplus
extern "C" {
#endif

void KZCONN(PKZCHAR pQMgrName, PKZHCONN pHconn, PKZLONG pCompCode, PKZLONG pReason);
void KZDISC(PKZHCONN pHconn, PKZLONG pCompCode, PKZLONG pReason);
void KZOPEN(KZHCONN Hconn, PKZVOID pObjDesc, KZLONG Options, PKZHOBJ pHobj,
            PKZLONG pCompCode, PKZLONG pReason);
void KZCLOSE(KZHCONN Hconn, PKZHOBJ pHobj, KZLONG Options, PKZLONG pCompCode,
             PKZLONG pReason);
void KZPUT(KZHCONN Hconn, KZHOBJ Hobj, PKZVOID pMsgDesc, PKZVOID pPutMsgOpts,
           KZLONG BufferLength, PKZVOID pBuffer, PKZLONG pCompCode, PKZLONG pReason);
void KZGET(KZHCONN Hconn, KZHOBJ Hobj, PKZVOID pMsgDesc, PKZVOID pGetMsgOpts,
           KZLONG BufferLength, PKZVOID pBuffer, PKZLONG pDataLength,
           PKZLONG pCompCode, PKZLONG pReason);
void KZINQ(KZHCONN Hconn, KZHOBJ Hobj, KZLONG SelectorCount, PKZLONG pSelectors,
           KZLONG IntAttrCount, PKZLONG pIntAttrs, KZLONG CharAttrLength,
           PKZCHAR pCharAttrs, PKZLONG pCompCode, PKZLONG pReason);
void KZSET(KZHCONN Hconn, KZHOBJ Hobj, KZLONG SelectorCount, PKZLONG pSelectors,
           KZLONG IntAttrCount, PKZLONG pIntAttrs, KZLONG CharAttrLength,
           PKZCHAR pCharAttrs, PKZLONG pCompCode, PKZLONG pReason);
void KZCMIT(KZHCONN Hconn, PKZLONG pCompCode, PKZLONG pReason);
void KZBACK(KZHCONN Hconn, PKZLONG pCompCode, PKZLONG pReason);

#ifdef __cplusplus
}
#endif

#endif
