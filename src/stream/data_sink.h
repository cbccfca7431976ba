/* The way the runtime of plovan.sdk._sdk hands decoded data updates to a native sink passed as its
 * data queue, without the GIL and without a Python object per update.
 *
 * A sink's type has the attribute PLOVAN_DATA_SINK_ATTR, a capsule named PLOVAN_DATA_SINK_CAPSULE
 * whose pointer is a `plovan_data_sink_v1`. Plain C on both sides: the two extension modules share
 * no C++ types. A new layout gets a new capsule name (v2, ...); `size` lets a table grow at its end.
 *
 * Every pointer in an update is valid only during the `append` call; a sink copies what it keeps.
 * Values are little-endian and may be unaligned. The quit notice reaches the sink as the None that
 * the runtime puts on every data queue (the sink's `put`), on the same thread after the last append. */
#ifndef PLOVAN_STREAM_DATA_SINK_H
#define PLOVAN_STREAM_DATA_SINK_H

#include <stddef.h>
#include <stdint.h>

#define PLOVAN_DATA_SINK_ATTR "__plovan_data_sink__"
#define PLOVAN_DATA_SINK_CAPSULE "plovan.sdk.data_sink.v1"

#ifdef __cplusplus
extern "C" {
#endif

enum plovan_column_kind { PLOVAN_COLUMN_NUMBER = 0, PLOVAN_COLUMN_TENSOR = 1, PLOVAN_COLUMN_BYTES = 2 };

/* The element types of Number and Tensor values, as the wire numbers them. */
enum plovan_value_type {
  PLOVAN_I64 = 0, PLOVAN_U64 = 1, PLOVAN_F64 = 2, PLOVAN_I32 = 3, PLOVAN_U32 = 4,
  PLOVAN_F32 = 5, PLOVAN_U8 = 6, PLOVAN_I16 = 7, PLOVAN_U16 = 8
};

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

typedef struct plovan_update_v1 {
  const char* module_urn; /* UTF-8, not terminated */
  size_t module_urn_size;
  const uint8_t* timestamps; /* n_samples little-endian uint64 values */
  uint64_t n_samples;
  const plovan_column_v1* columns;
  size_t n_columns;
} plovan_update_v1;

typedef struct plovan_data_sink_v1 {
  uint32_t version; /* 1 */
  uint32_t size;    /* sizeof(plovan_data_sink_v1) */
  /* GIL held: a handle on the sink object (a PyObject*), NULL with a Python exception set. */
  void* (*open)(void* sink_object);
  /* Any thread, GIL not needed (never touches Python): takes n updates, oldest first. */
  void (*append)(void* handle, const plovan_update_v1* updates, size_t n);
  /* Any thread, GIL not needed: gives the handle back. */
  void (*release)(void* handle);
} plovan_data_sink_v1;

#ifdef __cplusplus
}
#endif

#endif
