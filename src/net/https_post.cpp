#include "net/https_post.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>

namespace {

struct EasyFree {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// What the write callback fills: the body, bounded.
struct Sink {
    Secret* body;
    bool tooLarge = false;
};

size_t takeBody(char* bytes, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const size_t length = size * count;
    if (sink->body->size() + length > kMaxHttpsReplyBytes) {
        sink->tooLarge = true;
        return CURL_WRITEFUNC_ERROR; // ends the transfer
    }
    sink->body->append(std::string_view(bytes, length));
    return length;
}

// The exchange's limit in milliseconds: the sooner of its own and the run's end; 0: none.
long limitMilliseconds(int exchangeSeconds, const Deadline& until) {
    constexpr long kMillisecondsPerSecond = 1000;
    long limit = exchangeSeconds > 0 ? exchangeSeconds * kMillisecondsPerSecond : 0;
    if (until.isSet()) {
        // A deadline that has passed still needs a limit above 0, which libcurl reads as none.
        const long left = std::max(1, until.remainingMilliseconds());
        limit = limit == 0 ? left : std::min(limit, left);
    }
    return limit;
}

bool isUnreserved(unsigned char c) {
    return std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~';
}

} // namespace

void appendFormValue(Secret& form, std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (isUnreserved(byte)) {
            form.append(std::string_view(&c, 1));
        } else {
            const char escaped[3] = {'%', kHex[byte >> 4], kHex[byte & 0xf]};
            form.append(std::string_view(escaped, 3));
        }
    }
}

void appendFormField(Secret& form, std::string_view name, std::string_view value) {
    if (!form.empty())
        form.append("&");
    form.append(name);
    form.append("=");
    appendFormValue(form, value);
}

HttpsReply httpsPost(const std::string& url, const Secret& form, int exchangeSeconds,
                     const Deadline& until) {
    HttpsReply reply;
    const std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
    const std::unique_ptr<curl_slist, ListFree> headers(
        curl_slist_append(nullptr, "Accept: application/json"));
    if (!easy || !headers) {
        reply.why = "libcurl cannot start a transfer";
        return reply;
    }
    CURL* const handle = easy.get();
    char error[CURL_ERROR_SIZE] = {};
    Sink sink{&reply.body};
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    // HTTPS alone, even through a redirect that is never followed: a token must not cross the
    // network in the clear.
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(handle, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    // Trusted as the POP3 connection trusts: OpenSSL reads these two variables there, libcurl
    // only its own built-in bundle path.
    if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0')
        curl_easy_setopt(handle, CURLOPT_CAINFO, file);
    if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0')
        curl_easy_setopt(handle, CURLOPT_CAPATH, dir);
    // No signals: libcurl's name lookups would otherwise time out with SIGALRM.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, limitMilliseconds(exchangeSeconds, until));
    curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE,
                     static_cast<curl_off_t>(kMaxHttpsReplyBytes));
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(handle, CURLOPT_USERAGENT, "mailbroom");
    // The form is the caller's Secret, read where it lies: COPYPOSTFIELDS would leave a copy that
    // nobody wipes.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, form.data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form.size()));
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, takeBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink);
    const CURLcode code = curl_easy_perform(handle);
    if (sink.tooLarge || code == CURLE_FILESIZE_EXCEEDED) {
        reply.body.clear();
        reply.end = HttpsEnd::TooLarge;
        return reply;
    }
    if (code != CURLE_OK) {
        reply.body.clear();
        reply.why = error[0] != '\0' ? error : curl_easy_strerror(code);
        reply.end = code == CURLE_PEER_FAILED_VERIFICATION || code == CURLE_SSL_CACERT_BADFILE
                        ? HttpsEnd::Untrusted
                        : HttpsEnd::Unreachable;
        return reply;
    }
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &reply.status);
    const char* location = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
        location != nullptr)
        reply.location = location;
    reply.end = HttpsEnd::Replied;
    return reply;
}
