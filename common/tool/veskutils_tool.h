// What the library's own tool (veskctl) and its tests may use of the schema beyond the public
// headers: the schema table with its walker (the ring files' place and format are log_ring.h's).
// Neither is exported from the shared library nor installed; a program that uses them links the
// library's objects.
#ifndef VESKUTILS_TOOL_H
#define VESKUTILS_TOOL_H

#include <cstddef>
#include <cstdint>

#include "lumivane.h"
#include "schema_walk.h"

namespace vesk {

// The schema table and the two top-level types handed to the serializer.
constexpr std::size_t SCHEMA_RECORD_COUNT = 231;
extern const schema_record schema_table[SCHEMA_RECORD_COUNT];
extern const schema_type_ref msg_request_schema;
extern const schema_type_ref msg_reply_schema;

// The table as its walker reads it.
constexpr schema_walk::table SCHEMA_TABLE = {schema_table, SCHEMA_RECORD_COUNT};

}  // namespace vesk

#endif  // VESKUTILS_TOOL_H
