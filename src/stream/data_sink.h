/* The way the runtime of plovan.sdk._sdk serves a native sink passed as its data queue: it asks the
 * sink for the connection's settings, tells it how the connection opens and ends and what was lost
 * on the way, and hands it decoded data updates, without the GIL and without a Python object per
 * update.
 *
 * A sink's type has the attribute PLOVAN_DATA_SINK_ATTR, a capsule named PLOVAN_DATA_SINK_CAPSULE
 * whose pointer is a `plovan_data_sink_v3`. Plain C on both sides: the two extension modules share
 * no C++ types. A new layout gets a new capsule name (v4, ...); `size` lets a table, and the
 * settings struct, grow at its end.
 *
 * Order of the calls for one connection: open (in connect_websocket, GIL held), settings (at once,
 * still there), then from the runtime's threads: drive (at most once, before any append, when the
 * table has the entry), opened (at most once), lost and append (any number, opened and lost also
 * from the session thread), ended (exactly once, before the quit notice; no opened, lost or append
 * after it), release (once, last). A sink whose open fails makes
 * connect_websocket raise that error; a sink may thus refuse to serve a second connection.
 *
 * Every pointer passed in a call is valid only during that call; a sink copies what it keeps.
 * Values are little-endian and may be unaligned. The quit notice reaches the sink as the None that
 * the runtime puts on every data queue (the sink's `put`), on the same thread after `ended`. */
#ifndef PLOVAN_STREAM_DATA_SINK_H
#define PLOVAN_STREAM_DATA_SINK_H

#include <stddef.h>
#include <stdint.h>

#define PLOVAN_DATA_SINK_ATTR "__plovan_data_sink__"
#define PLOVAN_DATA_SINK_CAPSULE "plovan.sdk.data_sink.v3"

#ifdef __cplusplus
extern "C" {
#endif

enum plovan_column_kind { PLOVAN_COLUMN_NUMBER = 0, PLOVAN_COLUMN_TENSOR = 1, PLOVAN_COLUMN_BYTES = 2 };

/* The element types of Number and Tensor values, as the wire numbers them. */
enum plovan_value_type {
  PLOVAN_I64 = 0, PLOVAN_U64 = 1, PLOVAN_F64 = 2, PLOVAN_I32 = 3, PLOVAN_U32 = 4,
  PLOVAN_F32 = 5, PLOVAN_U8 = 6, PLOVAN_I16 = 7, PLOVAN_U16 = 8
};

/* What plovan_driver_v1's drive returned. */
enum plovan_drive_result {
  PLOVAN_DRIVE_READY = 0,    /* ready(arg) came true */
  PLOVAN_DRIVE_TIMEOUT = 1,  /* the deadline passed first */
  PLOVAN_DRIVE_DECLINED = 2  /* the connection is not the caller's to run now: wait as without a driver */
};

/* Given by the runtime to a sink (its `drive` entry): a thread that waits for data may run the
 * connection itself, so that a data update is read from the socket, decoded and handed to the
 * sink on the thread that waits for it, with no other thread woken on the way. One thread at a
 * time runs it; the runtime's own thread takes it back for anything but data for the sink, and
 * whenever no caller has come back to drive for a few milliseconds. */
typedef struct plovan_driver_v1 {
  void* context;
  /* Any thread, no GIL, no lock of the sink held (appends for the sink may run on this thread
   * meanwhile): runs the connection until ready(arg) returns nonzero (asked before anything is run
   * and after each step), or until deadline_ns (CLOCK_MONOTONIC; negative: none) passes.
   * plovan_drive_result; DECLINED at once while another thread runs it, and once the connection
   * is ending. A deadline already past is a look: what is ready then is run (what the socket
   * holds is read), nothing is waited for, and it is DECLINED at once unless a caller of drive
   * already keeps the connection. */
  int (*drive)(void* context, int64_t deadline_ns, int (*ready)(void* arg), void* arg);
  /* Any thread, no GIL: makes a drive in progress ask its ready() again soon (something other than
   * an append may have made it true, such as the buffer it waits on being closed). */
  void (*wake)(void* context);
} plovan_driver_v1;

/* Why a connection ended. */
enum plovan_end_kind {
  PLOVAN_END_CLOSED = 0,         /* by the program: None on the request queue, a Leave request, the request side gone */
  PLOVAN_END_HANDSHAKE = 1,      /* the connection could not be opened (refused, timed out, upgrade refused, bad URL) */
  PLOVAN_END_HUB = 2,            /* the hub closed the connection (a Close frame, or the end of the TCP stream) */
  PLOVAN_END_NETWORK = 3,        /* reading or writing the socket failed */
  PLOVAN_END_LIVENESS = 4,       /* nothing came from the hub, pongs included, within the liveness time */
  PLOVAN_END_PROTOCOL = 5,       /* the hub sent what cannot be read any further (a frame length that cannot be skipped) */
  PLOVAN_END_UNKNOWN_MODULE = 6, /* the hub sent data for a module it never described: the update loop stops */
  PLOVAN_END_INTERNAL = 7        /* a fault of the runtime itself (reported on standard error as well) */
};

/* What the runtime dropped without delivering it, counted by cause. */
enum plovan_loss_kind {
  PLOVAN_LOST_FRAME_TOO_LARGE = 0,   /* a frame whose payload is over the frame limit */
  PLOVAN_LOST_MESSAGE_TOO_LARGE = 1, /* a fragmented message over the message limit */
  PLOVAN_LOST_FRAME_ERROR = 2,       /* any other protocol error of a frame ("Frame error!") */
  PLOVAN_LOST_UNDECODABLE = 3,       /* a binary message that is no Update, or a text message that is no answer */
  PLOVAN_LOST_BAD_STORE = 4,         /* a data update whose data store cannot be decoded */
  PLOVAN_LOST_MODULE_LIMIT = 5,      /* a description past the limit of modules kept, or of their bytes */
  PLOVAN_LOST_KINDS = 6
};

/* The connection's settings: every limit and time of it, asked of the sink once (its `settings`
 * entry). The runtime zeroes the struct and sets `size` to its own sizeof before the call; a sink
 * fills the fields that lie within `size` (PLOVAN_SETTINGS_HAS) and leaves the rest. A zero keeps
 * the runtime's default; a limit outside its range is brought to the nearest end of it (a time:
 * see net::Limits). Both sides of this repository fill and read it in one place,
 * stream/sink_settings.hpp. */
typedef struct plovan_sink_settings_v3 {
  uint32_t size;               /* set by the runtime: sizeof(plovan_sink_settings_v3) as it was built */
  uint32_t reserved;           /* zero */
  double liveness_s;           /* > 0: ping the hub and end the connection when nothing came for this long */
  double handshake_timeout_s;  /* the opening handshake's time limit */
  uint64_t max_frame_bytes;    /* the largest payload of one incoming frame (at least 125) */
  uint64_t max_message_bytes;  /* the largest reassembled message */
  uint64_t max_buffered_bytes; /* received bytes waiting for the response thread before reading pauses */
  uint64_t max_modules;        /* module descriptions kept by the update handler */
  uint64_t max_module_bytes;   /* the memory those descriptions may take */
} plovan_sink_settings_v3;

/* Whether a settings struct of `size` bytes has the field `member`. */
#define PLOVAN_SETTINGS_HAS(settings, member) \
  ((settings)->size >= offsetof(plovan_sink_settings_v3, member) + sizeof((settings)->member))

/* One item of a Bytes column: `size` bytes at `data`. */
typedef struct plovan_item_v1 {
  const uint8_t* data;
  uint64_t size;
} plovan_item_v1;

typedef struct plovan_column_v1 {
  const char* field_urn; /* UTF-8, not terminated */
  size_t field_urn_size;
  uint32_t kind;         /* plovan_column_kind */
  uint32_t value_type;   /* plovan_value_type (Number, Tensor) */
  const uint8_t* values; /* Number, Tensor: n_values values */
  uint64_t n_values;
  uint32_t rank;         /* Tensor: the dimensions of one sample, rank of them */
  const uint64_t* dims;
  const plovan_item_v1* items; /* Bytes: n_items items */
  uint64_t n_items;
} plovan_column_v1;

typedef struct plovan_update_v2 {
  const char* module_urn; /* UTF-8, not terminated */
  size_t module_urn_size;
  const uint8_t* timestamps; /* n_samples little-endian uint64 values */
  uint64_t n_samples;
  const plovan_column_v1* columns;
  size_t n_columns;
  int64_t received_ns; /* when its frame was read from the socket, on CLOCK_MONOTONIC (time.monotonic_ns) */
} plovan_update_v2;

typedef struct plovan_data_sink_v3 {
  uint32_t version; /* 3 */
  uint32_t size;    /* sizeof(plovan_data_sink_v3) */
  /* GIL held: a handle on the sink object (a PyObject*), NULL with a Python exception set. */
  void* (*open)(void* sink_object);
  /* GIL held, right after open: fills in the connection's settings (see plovan_sink_settings_v3). */
  void (*settings)(void* handle, plovan_sink_settings_v3* out);
  /* Any thread, no GIL: the opening handshake succeeded. */
  void (*opened)(void* handle);
  /* Any thread, no GIL: `count` more items were dropped for `kind` (plovan_loss_kind). */
  void (*lost)(void* handle, uint32_t kind, uint64_t count);
  /* Any thread, no GIL: takes n updates, oldest first. */
  void (*append)(void* handle, const plovan_update_v2* updates, size_t n);
  /* Any thread, no GIL: the connection has ended (plovan_end_kind), with a sentence for people
   * (UTF-8, not terminated; empty for PLOVAN_END_CLOSED). Called once, before the quit notice. */
  void (*ended)(void* handle, uint32_t kind, const char* reason, size_t reason_size);
  /* Any thread, no GIL: gives the handle back. */
  void (*release)(void* handle);
  /* Optional (present when `size` covers it). The runtime's thread, no GIL: a driver for this
   * connection (a copy is to be kept). It is valid until `ended` is called; `ended` must wait
   * for the calls of it in progress (they return at once by then) and let no other begin. */
  void (*drive)(void* handle, const plovan_driver_v1* driver);
  /* Optional (present when `size` covers it). The runtime's thread, no GIL: the memory, in bytes,
   * that the next Module, Plugin or Metadata item the runtime puts on its queue holds (its texts,
   * its fields' texts and its message, with a fixed cost per object); called right before that
   * put, once per item, in the order of the puts, so that a sink can hand the sizes on in order. */
  void (*described)(void* handle, uint64_t bytes);
} plovan_data_sink_v3;

#ifdef __cplusplus
}
#endif

#endif
