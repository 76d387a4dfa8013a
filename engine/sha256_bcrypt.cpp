/*
 * Implements Sha256 over the Windows CNG API. The constructor opens the SHA-256 provider and a
 * hash object, Update feeds bytes, and FinishHex finishes and writes the 32-byte sum as hex. Any
 * failing call drops both handles, after which Good is false, Update does nothing and FinishHex
 * returns empty.
 */
#include <windows.h>
// After windows.h: bcrypt.h needs its types.
#include <bcrypt.h>

#include "sha256.h"

namespace vizor {

struct Sha256::State {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    ~State() { Drop(); }
    void Drop() {
        if (hash != nullptr) ::BCryptDestroyHash(hash);
        if (algorithm != nullptr) ::BCryptCloseAlgorithmProvider(algorithm, 0);
        hash = nullptr;
        algorithm = nullptr;
    }
};

namespace {
// Negative NTSTATUS values are errors; zero and positive ones count as success.
bool Ok(NTSTATUS status) { return status >= 0; }
}  // namespace

Sha256::Sha256() : m_state(std::make_unique<State>()) {
    // The hash object's memory is left to BCrypt (Windows 7 and later).
    if (!Ok(::BCryptOpenAlgorithmProvider(&m_state->algorithm, BCRYPT_SHA256_ALGORITHM, nullptr,
                                          0)) ||
        !Ok(::BCryptCreateHash(m_state->algorithm, &m_state->hash, nullptr, 0, nullptr, 0, 0)))
        m_state->Drop();
}

Sha256::~Sha256() = default;

bool Sha256::Good() const { return m_state->hash != nullptr; }

void Sha256::Update(const uint8_t* data, std::size_t size) {
    while (Good() && size > 0) {
        // BCryptHashData takes a ULONG length, so data goes in pieces of at most 2^30 bytes: 3 GiB
        // takes three calls.
        const ULONG piece = size > (1u << 30) ? (1u << 30) : static_cast<ULONG>(size);
        if (!Ok(::BCryptHashData(m_state->hash, const_cast<PUCHAR>(data), piece, 0)))
            m_state->Drop();
        data += piece;
        size -= piece;
    }
}

std::string Sha256::FinishHex() {
    UCHAR sum[32];
    const bool done = Good() && Ok(::BCryptFinishHash(m_state->hash, sum, sizeof sum, 0));
    // The handles are dropped whatever happened, so only the first FinishHex gives a hash; a
    // second call returns empty.
    m_state->Drop();
    if (!done) return {};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (const UCHAR b : sum) {
        hex += kHex[b >> 4];
        hex += kHex[b & 0x0F];
    }
    return hex;
}

}  // namespace vizor
