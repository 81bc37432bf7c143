/*
 * Remembers PAM verdicts on user and password pairs as salted SHA-256 digests in chained lists,
 * and runs PAM authentication itself. The table functions take no lock. check_password_cache takes
 * GLOBAL::password_cache_lock for reading, while update_password_cache and password_cache_clean
 * take it for writing. auth_pam runs a PAM transaction whose conversation function answers every
 * prompt with the password. display_pam_msg logs a PAM failure and caches the codes that prove a
 * pair wrong as PASSWORD_CACHE_BAD, so the next check of that pair answers from the cache.
 */
#include "auth/password_cache.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "auth/access.h"
#include "core/daemon.h"
#include "core/global.h"
#include "core/log.h"
#include "core/mem.h"

// Source tag of every fatal exit in this file.
static const char source[] = "src/password_cache";

// For the name "A" (c = 65) the added term is password_cachesize + 1300 + 16 + 4. A byte above 127
// reads as a negative c and wraps in the unsigned sum. An empty name sums to 0 and lands in chain
// 0.
unsigned password_cache_key(int n, const char* user) {
    uint32_t sum = 0;
    for (const char* p = user; *p != '\0'; p++) {
        int c = static_cast<signed char>(*p);
        sum += password_cachesize + static_cast<uint32_t>(20 * c + (c >> 2) + (c >> 4));
    }
    return sum % static_cast<unsigned>(n);
}

PASSWORD_CACHE_TABLE* password_cache_create(int n) {
    // With no chains there is no table, and every GLOBAL wrapper then returns without acting.
    if (n < 1)
        return nullptr;
    auto* table = static_cast<PASSWORD_CACHE_TABLE*>(xmalloc(sizeof(PASSWORD_CACHE_TABLE)));
    if (table == nullptr)
        FATAL_ALLOC(source, sizeof(PASSWORD_CACHE_TABLE));
    size_t heads = static_cast<size_t>(n) * sizeof(PASSWORD_CACHE_ENTRY*);
    table->table = static_cast<PASSWORD_CACHE_ENTRY**>(xmalloc(heads));
    if (table->table == nullptr)
        FATAL_ALLOC(source, heads);
    table->n = n;
    return table;
}

// SHA-256, fetched from the providers once for the whole process.
static const EVP_MD* sha256_algorithm() {
    // A function-local static is initialised once, even with threads racing. If the fetch fails it
    // stays NULL and every digest fails.
    static EVP_MD* const algorithm = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return algorithm;
}

// Digest of salt and password into `out`; false when OpenSSL fails.
static bool password_digest(const unsigned char* salt, const char* password,
                            unsigned char out[PASSWORD_DIGEST_BYTES]) {
    const EVP_MD* sha256 = sha256_algorithm();
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    unsigned int length = 0;
    // The chain stops at the first failing step. The length check rejects a digest of any size
    // other than PASSWORD_DIGEST_BYTES, so out never counts as filled when it is short.
    bool ok = sha256 != nullptr && context != nullptr &&
              EVP_DigestInit_ex(context, sha256, nullptr) == 1 &&
              EVP_DigestUpdate(context, salt, PASSWORD_SALT_BYTES) == 1 &&
              EVP_DigestUpdate(context, password, strlen(password)) == 1 &&
              EVP_DigestFinal_ex(context, out, &length) == 1 && length == PASSWORD_DIGEST_BYTES;
    EVP_MD_CTX_free(context);
    return ok;
}

static bool password_matches(const PASSWORD_CACHE_ENTRY* entry, const char* password) {
    unsigned char digest[PASSWORD_DIGEST_BYTES];
    // The password is hashed again with the entry's own salt; CRYPTO_memcmp takes the same time
    // wherever the digests differ.
    return password_digest(entry->salt, password, digest) &&
           CRYPTO_memcmp(digest, entry->password, sizeof digest) == 0;
}

static bool entry_matches(const PASSWORD_CACHE_ENTRY* entry, const char* user,
                          const char* password) {
    // The name is compared first, so a digest is computed only for entries of the same name.
    return strcmp(entry->user, user) == 0 && password_matches(entry, password);
}

static void entry_free(PASSWORD_CACHE_ENTRY* entry) {
    // Every stored entry has a name; a NULL one is treated as an impossible state.
    if (entry->user == nullptr)
        FATAL(source);
    free(entry->user);
    free(entry);
}

PASSWORD_CACHE_ENTRY* password_cache_search(PASSWORD_CACHE_TABLE* table, const char* user,
                                            const char* password) {
    if (table == nullptr)
        FATAL(source);
    if (user == nullptr || password == nullptr)
        return nullptr;
    // Only the chain of the user name is walked, so an entry is found only when it was inserted
    // under the same exact name.
    for (PASSWORD_CACHE_ENTRY* e = table->table[password_cache_key(table->n, user)]; e != nullptr;
         e = e->next)
        if (entry_matches(e, user, password))
            return e;
    return nullptr;
}

PASSWORD_CACHE_ENTRY* password_cache_search(PASSWORD_CACHE_TABLE* table, const char* text) {
    if (table == nullptr)
        FATAL(source);
    if (text == nullptr)
        return nullptr;
    // The chain is chosen as if text were a user name, but entries match on the password digest
    // alone. Any entry in that chain whose password equals text matches, whatever its name.
    for (PASSWORD_CACHE_ENTRY* e = table->table[password_cache_key(table->n, text)]; e != nullptr;
         e = e->next)
        if (password_matches(e, text))
            return e;
    return nullptr;
}

PASSWORD_CACHE_ENTRY* password_cache_insert(PASSWORD_CACHE_TABLE* table, const char* user,
                                            const char* password, int result) {
    if (table == nullptr)
        FATAL(source);
    if (user == nullptr || password == nullptr)
        return nullptr;
    // link ends on the NULL next pointer of the last entry, so a new entry is appended at the
    // chain's end.
    PASSWORD_CACHE_ENTRY** link = &table->table[password_cache_key(table->n, user)];
    for (; *link != nullptr; link = &(*link)->next)
        if (entry_matches(*link, user, password))
            return *link;

    auto* entry = static_cast<PASSWORD_CACHE_ENTRY*>(xmalloc(sizeof(PASSWORD_CACHE_ENTRY)));
    if (entry == nullptr)
        FATAL_ALLOC(source, sizeof(PASSWORD_CACHE_ENTRY));
    // Each entry gets a fresh salt, so one password stored under two names gives two different
    // digests. If the salt or digest fails, nothing is stored and NULL is returned.
    if (RAND_bytes(entry->salt, sizeof entry->salt) != 1 ||
        !password_digest(entry->salt, password, entry->password)) {
        putlog(LOG_ERROR, "[openssl: %lu], in %s, cannot hash a password for the password cache",
               ERR_get_error(), __func__);
        free(entry);
        return nullptr;
    }
    // The name is copied because the caller's string need not outlive the entry.
    entry->user = xstrdup(user);
    if (entry->user == nullptr)
        FATAL_ALLOC(source, strlen(user) + 1);
    // The stamp is what password_cache_expire ages.
    entry->stamp = time(nullptr);
    entry->result = result;
    *link = entry;
    return entry;
}

void password_cache_purge(PASSWORD_CACHE_TABLE* table, const char* user, const char* password) {
    if (table == nullptr)
        FATAL(source);
    if (user == nullptr || password == nullptr)
        return;
    // Walking the address of each link lets the head and an inner entry be unlinked the same way.
    // The loop stops at the first match because insert never stores a pair twice.
    for (PASSWORD_CACHE_ENTRY** link = &table->table[password_cache_key(table->n, user)];
         *link != nullptr; link = &(*link)->next) {
        if (entry_matches(*link, user, password)) {
            PASSWORD_CACHE_ENTRY* entry = *link;
            *link = entry->next;
            entry_free(entry);
            return;
        }
    }
}

int password_cache_expire(PASSWORD_CACHE_TABLE* table, unsigned age) {
    if (table == nullptr)
        FATAL(source);
    // With now = 1000 and age = 300 the cutoff is 700: an entry stamped 700 is removed, one
    // stamped 701 is kept.
    uint64_t oldest_kept = static_cast<uint64_t>(time(nullptr) - static_cast<time_t>(age));
    int removed = 0;
    for (int i = 0; i < table->n; i++) {
        PASSWORD_CACHE_ENTRY** link = &table->table[i];
        while (*link != nullptr) {
            PASSWORD_CACHE_ENTRY* entry = *link;
            if (static_cast<uint64_t>(entry->stamp) <= oldest_kept) {
                *link = entry->next;
                entry_free(entry);
                removed++;
            } else {
                // The link moves on only past a kept entry; after a removal, *link already holds
                // the next one.
                link = &entry->next;
            }
        }
    }
    return removed;
}

void password_cache_clean(void*) {
    if (global == nullptr || global->password_cache == nullptr)
        return;
    // The write lock is needed because expiring unlinks and frees entries that readers may be
    // walking.
    pthread_rwlock_wrlock(&global->password_cache_lock);
    password_cache_expire(global->password_cache, static_cast<unsigned>(password_cachexpire));
    pthread_rwlock_unlock(&global->password_cache_lock);
}

int check_password_cache(const char* user, const char* password) {
    if (global == nullptr || global->password_cache == nullptr)
        return 0;
    pthread_rwlock_rdlock(&global->password_cache_lock);
    PASSWORD_CACHE_ENTRY* entry = password_cache_search(global->password_cache, user, password);
    // The verdict is copied while the read lock is held, because a later update or clean may free
    // the entry once the lock is released.
    int result = entry != nullptr ? entry->result : 0;
    pthread_rwlock_unlock(&global->password_cache_lock);
    return result;
}

int check_password_cache(const char* text) {
    if (global == nullptr || global->password_cache == nullptr)
        return 0;
    pthread_rwlock_rdlock(&global->password_cache_lock);
    PASSWORD_CACHE_ENTRY* entry = password_cache_search(global->password_cache, text);
    int result = entry != nullptr ? entry->result : 0;
    pthread_rwlock_unlock(&global->password_cache_lock);
    return result;
}

int update_password_cache(const char* user, const char* password, int result) {
    if (global == nullptr || global->password_cache == nullptr)
        return 0;
    pthread_rwlock_wrlock(&global->password_cache_lock);
    // Purging first matters because insert returns an existing entry unchanged. Without it, a pair
    // cached as BAD and then updated to GOOD would keep BAD and its old stamp.
    password_cache_purge(global->password_cache, user, password);
    PASSWORD_CACHE_ENTRY* entry =
        password_cache_insert(global->password_cache, user, password, result);
    pthread_rwlock_unlock(&global->password_cache_lock);
    // 1 means the new verdict is in the cache; 0 comes from a missing cache or a failed salt or
    // digest.
    return entry != nullptr ? 1 : 0;
}

// ---- PAM ----------------------------------------------------------------

int auth_pam_talker(int count, const struct pam_message** messages,
                    struct pam_response** responses, void* appdata) {
    (void)messages; // every message, whatever its style, gets the password
    const auto* credentials = static_cast<const auth_pam_credentials*>(appdata);
    // Bad arguments are refused before anything is allocated, so an error return leaves nothing
    // for PAM to free.
    if (count < 1 || count > PAM_MAX_NUM_MSG || responses == nullptr || credentials == nullptr ||
        credentials->password == nullptr)
        return PAM_CONV_ERR;
    // PAM releases the answers with free(): they come from the C allocator.
    auto* answers = static_cast<pam_response*>(calloc(static_cast<size_t>(count), sizeof(pam_response)));
    if (answers == nullptr)
        return PAM_BUF_ERR;
    for (int i = 0; i < count; i++) {
        answers[i].resp_retcode = 0;
        // Each answer needs its own copy because PAM frees every resp separately.
        answers[i].resp = strdup(credentials->password);
        if (answers[i].resp == nullptr) {
            for (int j = 0; j < i; j++) {
                // Copies made so far are zeroed before they are freed, so the password does not
                // stay in released memory.
                explicit_bzero(answers[j].resp, strlen(answers[j].resp));
                free(answers[j].resp);
            }
            free(answers);
            return PAM_BUF_ERR;
        }
    }
    *responses = answers;
    return PAM_SUCCESS;
}

int auth_pam(const char* user, const char* password) {
    if (user == nullptr || password == nullptr)
        return PAM_AUTH_ERR;
    auth_pam_credentials credentials = {user, password};
    const struct pam_conv conversation = {auth_pam_talker, &credentials};
    pam_handle_t* handle = nullptr;
    // The PAM service is the configured pamfile. The conversation points at credentials on this
    // stack frame, which lives until pam_end below.
    int result = pam_start(pamfile, user, &conversation, &handle);
    if (result == PAM_SUCCESS) {
        result = pam_authenticate(handle, PAM_DISALLOW_NULL_AUTHTOK);
        if (result == PAM_SUCCESS)
            result = pam_acct_mgmt(handle, PAM_DISALLOW_NULL_AUTHTOK);
    }
    // pam_end runs whenever a handle exists, including after a failed pam_start.
    if (handle != nullptr)
        pam_end(handle, PAM_SUCCESS);
    return result;
}

// Log texts of the PAM result codes 1 to 32, each following "[pam: <code>: ".
static const char* const pam_texts[] = {
    "",
    "PAM_OPEN_ERR] dlopen() failure when dynamically loading a service module",
    "PAM_SYMBOL_ERR] Symbol not found",
    "PAM_SERVICE_ERR] Error in service module",
    "PAM_SYSTEM_ERR] System error",
    "PAM_BUF_ERR] Memory buffer error",
    "PAM_PERM_DENIED] Permission denied",
    "PAM_AUTH_ERR] Authentication failure",
    "PAM_CRED_INSUFFICIENT] Can not access authentication data due to insufficient credentials",
    "PAM_AUTHINFO_UNAVAIL] Underlying authentication service an not retrieve authentication "
    "information",
    "PAM_USER_UNKNOWN] User not known to the underlying authenticaiton module",
    "PAM_MAXTRIES] An authentication service has maintained a retry count which has been "
    "reached. No further retries should be attempted",
    "PAM_NEW_AUTHTOK_REQD] New authentication token required. This is normally returned if the "
    "machine security policies require that the password should be changed beccause the "
    "password is NULL or it has aged",
    "PAM_ACCT_EXPIRED] User account has expired",
    "PAM_SESSION_ERR] Can not make/remove an entry for the specified session",
    "PAM_CRED_UNAVAIL] Underlying authentication service can not retrieve user credentials "
    "unavailable",
    "PAM_CRED_EXPIRED] User credentials expired",
    "PAM_CRED_ERR] Failure setting user credentials",
    "PAM_NO_MODULE_DATA] No module specific data is present",
    "PAM_CONV_ERR] Conversation error",
    "PAM_AUTHTOK_ERR] Authentication token manipulation error",
    "PAM_AUTHTOK_RECOVERY_ERR] Authentication information cannot be recovered",
    "PAM_AUTHTOK_LOCK_BUSY] Authentication token lock busy",
    "PAM_AUTHTOK_DISABLE_AGING] Authentication token aging disabled",
    "PAM_TRY_AGAIN] Preliminary check by password service",
    "PAM_IGNORE] Ignore underlying account module regardless of whether the control flag is "
    "required, optional, or sufficient",
    "PAM_ABORT] Critical error (?module fail now request) ",
    "PAM_AUTHTOK_EXPIRED] user's authentication token has expired",
    "PAM_MODULE_UNKNOWN] module is not known",
    "PAM_BAD_ITEM] Bad item passed to pam_*_item()",
    "PAM_CONV_AGAIN] conversation function is event driven and data is not available yet",
    "PAM_INCOMPLETE] please call this function again to complete authentication stack. Before "
    "calling again, verify that conversation is completed",
    "_PAM_RETURN_VALUES] this is the number of return values",
};

std::string pam_result_text(int code) {
    char text[2048] = "";
    // Codes from 1 to the last index of pam_texts get a text; 0, negative or larger codes give an
    // empty string.
    if (code >= 1 && code < static_cast<int>(sizeof pam_texts / sizeof pam_texts[0]))
        snprintf(text, sizeof text, "[pam: %d: %s", code, pam_texts[code]);
    return text;
}

void AccessSection::display_pam_msg(int code, const char* user, const char* password) {
    // Only the listed codes are cached. Others, such as a system or buffer error, are only logged,
    // so the next attempt asks PAM again.
    switch (code) {
    // These prove the pair wrong (or unusable): refuse it again at once.
    case PAM_PERM_DENIED:
    case PAM_AUTH_ERR:
    case PAM_USER_UNKNOWN:
    case PAM_MAXTRIES:
    case PAM_NEW_AUTHTOK_REQD:
        update_password_cache(user, password, PASSWORD_CACHE_BAD);
        break;
    default:
        break;
    }
    // Every code is logged, cached or not.
    putlog(LOG_ERROR, "security: system: %s", pam_result_text(code).c_str());
}
