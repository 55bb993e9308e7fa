/* Schema-driven serializer: sizes, encodes and decodes any record that a
 * schema table describes. The table format is shared with the library that
 * holds the tables; the byte format is documented in docs/wire-format.md.
 *
 * All operations are stateless and thread-safe. Size and encode allocate
 * nothing; decode allocates one heap block holding the record and all that
 * its pointers refer to, released with one free().
 */
#ifndef LUMIVANE_H
#define LUMIVANE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Bits of schema_record.flags. */
enum {
    SCHEMA_FLAG_LAST = 0x1,
    SCHEMA_FLAG_PLACEHOLDER = 0x2,
    SCHEMA_FLAG_LOCAL = 0x4,
    SCHEMA_FLAG_TAG = 0x40,
    SCHEMA_FLAG_UNION = 0x80,
    SCHEMA_FLAG_COUNT = 0x200,
    SCHEMA_FLAG_ARRAY = 0x400,
    SCHEMA_FLAG_POINTER = 0x800,
    SCHEMA_FLAG_STRING = 0x1000,
    SCHEMA_FLAG_NULLABLE = 0x2000,
    SCHEMA_FLAG_TEXT = 0x4000
};
#define SCHEMA_FLAG_PROGRAM 0x40000000u

/* Opcodes of a validity program (postfix, over one value under test). */
enum {
    SCHEMA_OP_END = 0x01,
    SCHEMA_OP_EQ = 0x02,
    SCHEMA_OP_OR = 0x08,
    SCHEMA_OP_VALUE = 0x09,
    SCHEMA_OP_CONST = 0x0b
};

/* Payload bytes of one program record. */
enum { SCHEMA_PROGRAM_BYTES = 44 };

/* One record of a schema table: a member of a record type, an alternative of
 * a union, an array element type, or a piece of a program. Records are
 * numbered from 1; a type is named by the number of its first record. Sixteen
 * 32-bit words on a 32-bit target; the two names widen with the pointers. */
typedef struct schema_record {
    uint32_t flags;
    union {
        struct {
            uint32_t reserved0;
            uint32_t member_offset;
            uint32_t member_size; /* of one element for an inline array */
            uint32_t count;
            uint32_t reserved1[3];
            uint32_t type_ref;
            uint32_t program_ref;
            uint32_t reserved2[2];
        } m;
        uint8_t program[SCHEMA_PROGRAM_BYTES]; /* program records only */
    } u;
    const char* member_name;
    const char* type_name;
    uint32_t reserved3[2];
} schema_record;

/* A top-level type, passed by value: its number, the table's record count
 * and the table. */
typedef struct schema_type_ref {
    uint32_t type;
    uint32_t count;
    const schema_record* table;
} schema_type_ref;

typedef struct lmv_size_result {
    uint32_t error;
    uint32_t size;
} lmv_size_result;

typedef struct lmv_result {
    uint32_t error;
    uint32_t bytes; /* encode: bytes written; decode: bytes consumed */
    uint32_t reserved;
    void* record; /* decode: the new record */
} lmv_result;

/* Error codes; lmv_get_error names them. */
enum {
    LMV_OK = 0,
    LMV_ERR_BAD_SCHEMA = 1,
    LMV_ERR_NULL_POINTER = 2,
    LMV_ERR_VALUE_REJECTED = 3,
    LMV_ERR_TEXT_UNTERMINATED = 4,
    LMV_ERR_LENGTH_OVERFLOW = 5,
    LMV_ERR_BUFFER_TOO_SMALL = 6,
    LMV_ERR_TRUNCATED = 7,
    LMV_ERR_TRAILING_BYTES = 8,
    LMV_ERR_BAD_PRESENCE = 9,
    LMV_ERR_EMBEDDED_NUL = 10,
    LMV_ERR_TEXT_TOO_LONG = 11,
    LMV_ERR_NO_MEMORY = 12,
    LMV_ERR_NESTING = 13,
    LMV_ERR_COUNT_WITHOUT_DATA = 14,
    LMV_ERR_BAD_PROGRAM = 15,
    LMV_ERR_BAD_ARGUMENT = 16,
    LMV_ERR_LENGTH_EXCEEDS_INPUT = 17,
    LMV_ERROR_COUNT = 18 /* codes from here on are unknown */
};

/* `flags` is reserved and must be 0 in all three.
 *
 * Size: the bytes of the record's encoding, or an error for a record the
 * table does not allow (a value its program rejects, NULL where none is
 * allowed, a text without NUL, a length past 32 bits).
 * Encode: writes that encoding into the `len` bytes at `buf` (`bytes` is how
 * many); on any error, BUFFER_TOO_SMALL included, nothing is written past
 * `len` and the bytes written so far are cleared.
 * Decode: `record` is a new heap block (record and everything it points to,
 * one free()) when `buf` holds exactly one valid encoding of the type, else
 * NULL with an error and nothing allocated. */
lmv_size_result __internal_get_encoded_size(schema_type_ref type, const void* record, uint32_t flags);
lmv_result __internal_encode_with_buffer(schema_type_ref type, const void* record, uint32_t flags,
                                         uint32_t len, uint8_t* buf);
lmv_result __internal_decode(schema_type_ref type, uint32_t len, const uint8_t* buf, uint32_t flags);

/* Static text for an error code ("input truncated", ...). */
const char* lmv_get_error(uint32_t error);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* LUMIVANE_H */
