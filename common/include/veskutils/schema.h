/* Message schema: result codes, message types and every request/reply record.
 *
 * The layouts here are ABI. On the 32-bit target every record has exactly the
 * size and member offsets that the daemon and its clients agree on (the
 * layout test holds them); on a 64-bit host pointers widen and the offsets
 * follow. Records are plain data: the sender fills them, the coding
 * functions (msg_coding.h) turn them into bytes and back.
 */
#ifndef VESKUTILS_SCHEMA_H
#define VESKUTILS_SCHEMA_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Result code carried by every reply and returned by the request helpers. */
typedef uint32_t vesk_result;
enum {
    SUCCESS = 0,
    UNINITIALIZED = 1,
    /* 2 has no name of its own; log_strerror calls it "UNKNOWN". */
    NO_PERMISSION = 3,
    API_MISSMATCH = 4,
    INVALID_HANDLE = 5,
    INVALID_INPUT = 6,
    BUFFER_TOO_SMALL = 7,
    BACKOFF = 8,
    INTERNAL = 9,
    CONNECTION_FAILED = 10,
    OOM = 11,
    AUTH = 12,
    FAIL = 13
};

/* Tag of msg_request and msg_reply: selects the alternative of `msg`. */
typedef uint32_t msg_type;
enum {
    MSG_TYPE_INIT = 0,
    MSG_TYPE_FEATURE_AVAILABLE = 1,
    MSG_TYPE_STORE_SECRET = 2,
    MSG_TYPE_GENERATE_SECRET = 3,
    MSG_TYPE_DELETE_SECRETS = 4,
    MSG_TYPE_GET_LIST = 5,
    MSG_TYPE_READ_SECRET = 6,
    MSG_TYPE_GET_INFO = 7,
    MSG_TYPE_NTLM_SERVER = 8,
    MSG_TYPE_HTTP_DIGEST_CLIENT = 9,
    MSG_TYPE_IMPORT_BLOB = 10,
    MSG_TYPE_RESET_DATABASE = 11,
    MSG_TYPE_HTTP_DIGEST_SERVER = 12,
    MSG_TYPE_EXPORT_BLOB = 13,
    MSG_TYPE_DUMP_LOGS = 14,
    MSG_TYPE_KEEPALIVE = 15,
    MSG_TYPE_TEST_EQUAL = 16,
    MSG_TYPE_SIGN = 17,
    MSG_TYPE_RSA_DECRYPT = 18,
    MSG_TYPE_READ_PUBKEY = 19,
    MSG_TYPE_LL_RSA_CRYPT = 20
};
enum { MSG_TYPE_COUNT = 21 };

/* ---- Shared records ---------------------------------------------------- */

/* Stand-in for an operation without arguments; `dummy` stays 0. */
typedef struct empty {
    uint8_t dummy;
} empty;

/* 16-byte identifier of a stored secret (text form: conversion.h). */
typedef struct vesk_handle {
    uint8_t handle[16];
} vesk_handle;

/* `len` bytes at `data`, or NULL (then `len` must be 0). */
typedef struct vesk_nullable_blob {
    uint32_t len;
    uint8_t* data;
} vesk_nullable_blob;

/* `len` bytes at `data`, never NULL. `_backptr` lives only in memory: the
 * log dump sets it to the heap block it allocated (the same as `data`). */
typedef struct vesk_blob {
    void* _backptr;
    uint32_t len;
    uint8_t* data;
} vesk_blob;

/* One heap block: the header and then `num` handles (alloc_handle_list).
 * `handles` is a C99 flexible array member; standard C++ has none, so for a
 * C++ compiler it is marked as the GCC and Clang extension that it is there,
 * with the same layout, and -Wpedantic does not stop the build. */
#if defined(__cplusplus) && defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#endif
typedef struct vesk_handle_list {
    void* _backptr;
    uint32_t num;
    vesk_handle handles[];
} vesk_handle_list;
#if defined(__cplusplus) && defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

typedef struct vesk_secret_info {
    vesk_handle handle;
    char group_name[33];
    uint64_t permission_bounds;
    uint64_t flags;
} vesk_secret_info;

typedef struct vesk_ntlm_server_args {
    vesk_handle* server_challenge;
    vesk_nullable_blob nt_response;
    vesk_nullable_blob lm_response;
    vesk_blob username;
    vesk_nullable_blob domain_name;
    vesk_nullable_blob session_key;
    uint32_t negotiate_flags;
} vesk_ntlm_server_args;

typedef struct vesk_ntlm_server_result {
    uint8_t success;
    uint8_t exported_key[16];
} vesk_ntlm_server_result;

typedef struct vesk_http_digest_client_args {
    char* algorithm; /* may be NULL */
    char* qop;       /* may be NULL */
    char* username;
    char* realm;
    char* method;
    char* uri;
    char* nonce;
    char* nonce_count; /* may be NULL */
} vesk_http_digest_client_args;

typedef struct vesk_http_digest_client_result {
    char cnonce[17];
    char response[129];
} vesk_http_digest_client_result;

typedef struct vesk_http_digest_server_args {
    char* response;
    char* algorithm; /* may be NULL */
    char* qop;       /* may be NULL */
    char* username;
    char* realm;
    char* method;
    char* uri;
    vesk_handle nonce;
    char* cnonce;      /* may be NULL */
    char* nonce_count; /* may be NULL */
} vesk_http_digest_server_args;

/* Part of the schema but carried by no message. */
typedef struct vesk_chap_client_args {
    uint32_t id;
    uint8_t* challenge;
    uint32_t challenge_len;
} vesk_chap_client_args;

typedef struct vesk_chap_client_result {
    uint8_t response[16];
} vesk_chap_client_result;

/* Outcome of an operation: carried by every reply, returned by the helpers. */
typedef struct vesk_return {
    vesk_result result;
    uint32_t backoff_seconds;
} vesk_return;

/* ---- Requests ----------------------------------------------------------- */

typedef struct request_init {
    vesk_nullable_blob keyinput;
    vesk_nullable_blob database;
} request_init;

typedef struct request_feature_available {
    uint32_t feature;
} request_feature_available;

typedef struct request_store_secret {
    uint64_t permission_bounds;
    char group[33];
    vesk_blob secret;
} request_store_secret;

typedef struct request_generate_secret {
    uint64_t permission_bounds;
    char group[33];
    uint32_t type;
    uint32_t len;
} request_generate_secret;

typedef struct request_delete_secrets {
    vesk_handle_list* handles;
} request_delete_secrets;

typedef struct request_get_list {
    char matcher[33];
} request_get_list;

typedef struct request_read_secret {
    vesk_handle handle;
} request_read_secret;

typedef struct request_get_info {
    vesk_handle handle;
} request_get_info;

typedef struct request_ntlm_server {
    vesk_handle handle;
    vesk_ntlm_server_args* args;
} request_ntlm_server;

typedef struct request_http_digest_client {
    vesk_handle handle;
    vesk_http_digest_client_args* args;
} request_http_digest_client;

typedef struct request_export_blob {
    char* box_pw; /* may be NULL */
    char* enc_pw; /* may be NULL */
} request_export_blob;

typedef struct request_import_blob {
    vesk_blob blob;
    vesk_handle_list* handles; /* may be NULL */
    char* password;            /* may be NULL */
} request_import_blob;

typedef struct request_reset_database {
    empty dummy;
} request_reset_database;

typedef struct request_http_digest_server {
    vesk_handle handle;
    vesk_http_digest_server_args* args;
} request_http_digest_server;

typedef struct request_dump_logs {
    empty dummy;
} request_dump_logs;

typedef struct request_keepalive {
    empty dummy;
} request_keepalive;

typedef struct request_test_equal {
    vesk_handle handle;
    vesk_blob testee;
} request_test_equal;

typedef struct request_sign {
    vesk_handle handle;
    vesk_blob signee;
    uint32_t mode;
} request_sign;

typedef struct request_rsa_decrypt {
    vesk_handle handle;
    vesk_blob ciphertext;
    uint32_t mode;
} request_rsa_decrypt;

typedef struct request_read_pubkey {
    vesk_handle handle;
} request_read_pubkey;

typedef struct request_ll_rsa_crypt {
    vesk_handle handle;
    vesk_blob intext;
    uint32_t padding;
    uint32_t rsa_crypt_mode;
} request_ll_rsa_crypt;

/* Declared in this order, which is not the tag order (see msg_type). */
typedef union msg_request_data {
    request_init init;
    request_feature_available feature_available;
    request_store_secret store_secret;
    request_generate_secret generate_secret;
    request_delete_secrets delete_secrets;
    request_get_list get_list;
    request_read_secret read_secret;
    request_get_info get_info;
    request_ntlm_server ntlm_server;
    request_http_digest_client http_digest_client;
    request_export_blob export_blob;
    request_import_blob import_blob;
    request_reset_database reset_database;
    request_http_digest_server http_digest_server;
    request_dump_logs dump_logs;
    request_keepalive keepalive;
    request_test_equal test_equal;
    request_sign sign;
    request_rsa_decrypt rsa_decrypt;
    request_read_pubkey read_pubkey;
    request_ll_rsa_crypt ll_rsa_crypt;
} msg_request_data;

/* A request. `fn_free`, if set, releases what the record's pointers refer to
 * (never the record itself); the encoder calls it once after a successful
 * encode. It is not carried on the wire. */
typedef struct msg_request {
    msg_type type;
    void (*fn_free)(struct msg_request* request);
    msg_request_data msg;
} msg_request;

/* ---- Replies ------------------------------------------------------------ */

typedef struct reply_init {
    empty dummy;
} reply_init;

typedef struct reply_feature_available {
    uint8_t is_available;
} reply_feature_available;

typedef struct reply_store_secret {
    vesk_handle handle;
    vesk_nullable_blob updated_database;
} reply_store_secret;

typedef struct reply_generate_secret {
    vesk_handle handle;
    vesk_nullable_blob updated_database;
} reply_generate_secret;

typedef struct reply_delete_secrets {
    vesk_nullable_blob updated_database;
} reply_delete_secrets;

typedef struct reply_get_list {
    vesk_handle_list* handles; /* may be NULL */
} reply_get_list;

typedef struct reply_read_secret {
    vesk_nullable_blob secret;
} reply_read_secret;

typedef struct reply_get_info {
    vesk_secret_info info;
} reply_get_info;

typedef struct reply_ntlm_server {
    vesk_ntlm_server_result result;
} reply_ntlm_server;

typedef struct reply_http_digest_client {
    vesk_http_digest_client_result result;
} reply_http_digest_client;

typedef struct reply_export_blob {
    vesk_nullable_blob blob;
} reply_export_blob;

typedef struct reply_import_blob {
    vesk_nullable_blob updated_database;
} reply_import_blob;

typedef struct reply_reset_database {
    vesk_nullable_blob updated_database;
} reply_reset_database;

typedef struct reply_http_digest_server {
    uint8_t auth_successful;
} reply_http_digest_server;

typedef struct reply_dump_logs {
    vesk_nullable_blob logs;
} reply_dump_logs;

typedef struct reply_keepalive {
    empty dummy;
} reply_keepalive;

typedef struct reply_test_equal {
    uint8_t is_equal;
} reply_test_equal;

typedef struct reply_sign {
    vesk_nullable_blob signature;
} reply_sign;

typedef struct reply_rsa_decrypt {
    vesk_nullable_blob cleartext;
} reply_rsa_decrypt;

typedef struct reply_read_pubkey {
    vesk_nullable_blob pubkey;
} reply_read_pubkey;

typedef struct reply_ll_rsa_crypt {
    vesk_nullable_blob outtext;
} reply_ll_rsa_crypt;

typedef union msg_reply_data {
    reply_init init;
    reply_feature_available feature_available;
    reply_store_secret store_secret;
    reply_generate_secret generate_secret;
    reply_delete_secrets delete_secrets;
    reply_get_list get_list;
    reply_read_secret read_secret;
    reply_get_info get_info;
    reply_ntlm_server ntlm_server;
    reply_http_digest_client http_digest_client;
    reply_export_blob export_blob;
    reply_import_blob import_blob;
    reply_reset_database reset_database;
    reply_http_digest_server http_digest_server;
    reply_dump_logs dump_logs;
    reply_keepalive keepalive;
    reply_test_equal test_equal;
    reply_sign sign;
    reply_rsa_decrypt rsa_decrypt;
    reply_read_pubkey read_pubkey;
    reply_ll_rsa_crypt ll_rsa_crypt;
} msg_reply_data;

/* A reply. The daemon sets `type` to the tag of the request it answers. */
typedef struct msg_reply {
    vesk_return result;
    void (*fn_free)(struct msg_reply* reply);
    msg_type type;
    msg_reply_data msg;
} msg_reply;

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VESKUTILS_SCHEMA_H */
