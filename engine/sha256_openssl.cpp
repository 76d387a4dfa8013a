/*
 * Implements Sha256 over OpenSSL's EVP digest interface: one context set up for SHA-256, fed by
 * Update and finished by FinishHex. A failing call frees the context, after which Good is false
 * and FinishHex returns empty.
 */
#include <openssl/evp.h>

#include "sha256.h"

namespace vizor {

struct Sha256::State {
    EVP_MD_CTX* context = nullptr;
    ~State() {
        if (context != nullptr) EVP_MD_CTX_free(context);
    }
    void Drop() {
        if (context != nullptr) EVP_MD_CTX_free(context);
        context = nullptr;
    }
};

Sha256::Sha256() : m_state(std::make_unique<State>()) {
    m_state->context = EVP_MD_CTX_new();
    if (m_state->context != nullptr &&
        EVP_DigestInit_ex(m_state->context, EVP_sha256(), nullptr) != 1)
        m_state->Drop();
}

Sha256::~Sha256() = default;

bool Sha256::Good() const { return m_state->context != nullptr; }

void Sha256::Update(const uint8_t* data, std::size_t size) {
    // EVP_DigestUpdate takes a size_t length, so the data goes in one call.
    if (Good() && EVP_DigestUpdate(m_state->context, data, size) != 1) m_state->Drop();
}

std::string Sha256::FinishHex() {
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    const bool done = Good() && EVP_DigestFinal_ex(m_state->context, sum, &size) == 1;
    // The context is freed either way, so only the first FinishHex gives a hash.
    m_state->Drop();
    if (!done) return {};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    // size is what OpenSSL wrote, 32 bytes for SHA-256, giving 64 hex digits.
    for (unsigned int i = 0; i < size; ++i) {
        hex += kHex[sum[i] >> 4];
        hex += kHex[sum[i] & 0x0F];
    }
    return hex;
}

}  // namespace vizor
