// Which members of the schema hold secrets. The table knows nothing of them; this list does,
// member by member, and everything that prints or takes a member asks it: the monitor shows a
// secret only as its length (unless told otherwise), and `send` warns when one is written on
// the command line. Every member that carries bytes or text is listed, and so is every member
// that holds a blob: a test walks the schema table and checks it.
#ifndef VESKCTL_SECRET_MEMBERS_H
#define VESKCTL_SECRET_MEMBERS_H

#include <optional>
#include <string_view>

namespace veskctl {

enum class secrecy {
    secret,     // shown only as its length, warned about when given inline
    shown,      // names, texts and bytes that protect nothing: shown as they are
    by_holder,  // the bytes of a blob: as the member that holds the blob says
};

struct secret_member {
    std::string_view record;
    std::string_view member;
    secrecy kind;
};

constexpr secret_member SECRET_MEMBERS[] = {
    // Shared records.
    {"vesk_handle", "handle", secrecy::shown},
    {"vesk_nullable_blob", "data", secrecy::by_holder},
    {"vesk_blob", "data", secrecy::by_holder},
    {"vesk_secret_info", "group_name", secrecy::shown},
    {"vesk_ntlm_server_args", "nt_response", secrecy::secret},
    {"vesk_ntlm_server_args", "lm_response", secrecy::secret},
    {"vesk_ntlm_server_args", "username", secrecy::shown},
    {"vesk_ntlm_server_args", "domain_name", secrecy::shown},
    {"vesk_ntlm_server_args", "session_key", secrecy::secret},
    {"vesk_ntlm_server_result", "exported_key", secrecy::secret},
    {"vesk_http_digest_client_args", "algorithm", secrecy::shown},
    {"vesk_http_digest_client_args", "qop", secrecy::shown},
    {"vesk_http_digest_client_args", "username", secrecy::shown},
    {"vesk_http_digest_client_args", "realm", secrecy::shown},
    {"vesk_http_digest_client_args", "method", secrecy::shown},
    {"vesk_http_digest_client_args", "uri", secrecy::shown},
    {"vesk_http_digest_client_args", "nonce", secrecy::shown},
    {"vesk_http_digest_client_args", "nonce_count", secrecy::shown},
    {"vesk_http_digest_client_result", "cnonce", secrecy::shown},
    {"vesk_http_digest_client_result", "response", secrecy::secret},
    {"vesk_http_digest_server_args", "response", secrecy::secret},
    {"vesk_http_digest_server_args", "algorithm", secrecy::shown},
    {"vesk_http_digest_server_args", "qop", secrecy::shown},
    {"vesk_http_digest_server_args", "username", secrecy::shown},
    {"vesk_http_digest_server_args", "realm", secrecy::shown},
    {"vesk_http_digest_server_args", "method", secrecy::shown},
    {"vesk_http_digest_server_args", "uri", secrecy::shown},
    {"vesk_http_digest_server_args", "cnonce", secrecy::shown},
    {"vesk_http_digest_server_args", "nonce_count", secrecy::shown},
    {"vesk_chap_client_args", "challenge", secrecy::shown},
    {"vesk_chap_client_result", "response", secrecy::secret},
    // Requests. Key material, databases, passwords and the values to test or to run a key on
    // are secrets; group names and matchers name them, signees and ciphertexts protect nothing.
    {"request_init", "keyinput", secrecy::secret},
    {"request_init", "database", secrecy::secret},
    {"request_store_secret", "group", secrecy::shown},
    {"request_store_secret", "secret", secrecy::secret},
    {"request_generate_secret", "group", secrecy::shown},
    {"request_get_list", "matcher", secrecy::shown},
    {"request_export_blob", "box_pw", secrecy::secret},
    {"request_export_blob", "enc_pw", secrecy::secret},
    {"request_import_blob", "blob", secrecy::secret},
    {"request_import_blob", "password", secrecy::secret},
    {"request_test_equal", "testee", secrecy::secret},
    {"request_sign", "signee", secrecy::shown},
    {"request_rsa_decrypt", "ciphertext", secrecy::shown},
    {"request_ll_rsa_crypt", "intext", secrecy::secret},
    // Replies.
    {"reply_store_secret", "updated_database", secrecy::secret},
    {"reply_generate_secret", "updated_database", secrecy::secret},
    {"reply_delete_secrets", "updated_database", secrecy::secret},
    {"reply_read_secret", "secret", secrecy::secret},
    {"reply_export_blob", "blob", secrecy::secret},
    {"reply_import_blob", "updated_database", secrecy::secret},
    {"reply_reset_database", "updated_database", secrecy::secret},
    {"reply_dump_logs", "logs", secrecy::shown},
    {"reply_sign", "signature", secrecy::shown},
    {"reply_rsa_decrypt", "cleartext", secrecy::secret},
    {"reply_read_pubkey", "pubkey", secrecy::shown},
    {"reply_ll_rsa_crypt", "outtext", secrecy::secret},
};

// How member `member` of record type `record` is to be treated; nullopt when the list does not
// know it (which the callers treat as a secret).
constexpr std::optional<secrecy> secrecy_of(std::string_view record, std::string_view member) {
    for (const secret_member& m : SECRET_MEMBERS) {
        if (m.record == record && m.member == member) return m.kind;
    }
    return std::nullopt;
}

}  // namespace veskctl

#endif  // VESKCTL_SECRET_MEMBERS_H
