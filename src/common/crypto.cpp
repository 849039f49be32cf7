/*
 * Wraps OpenSSL for hashing, HMAC, Base64, hex, constant-time comparison, random bytes and
 * AES-256-GCM. Sealing draws a fresh random nonce for each call and packs nonce, ciphertext and
 * tag into one string. Opening splits that same layout and fails unless the tag verifies against
 * the key and the associated data. Encoders return plain strings, and decoders report malformed
 * input through Result or optional; RandomBytes throws.
 */
#include "common/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>

namespace modulon::crypto {

namespace {
const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
constexpr size_t kNonceLen = 12;
constexpr size_t kTagLen = 16;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;
}  // namespace

std::string HexEncode(std::string_view data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char c : data) {
    // Each byte becomes two digits, high nibble first: 0x3f gives "3f".
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::optional<std::string> HexDecode(std::string_view hex) {
  // An odd length cannot form whole bytes.
  if (hex.size() % 2) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Upper- and lower-case digits decode alike: "3F" and "3f" give the same byte.
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

std::string MD5Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr);
  return HexEncode(std::string_view(reinterpret_cast<char*>(md), len));
}

std::string HMACSHA1(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), U(data), data.size(), md, &len);
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string Base64Encode(std::string_view data) {
  // Every 3 input bytes make 4 characters, rounded up, so 5 bytes need 8 characters;
  // EVP_EncodeBlock writes no line breaks.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), U(data), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4) return Fail("illegal base64 data: length is not a multiple of 4");
  // EVP_DecodeBlock counts "=" padding as zero bytes in its length, so "QQ==" comes back as 3
  // bytes of which only the first is data.
  std::string out(3 * text.size() / 4, '\0');
  int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), U(text), static_cast<int>(text.size()));
  if (n < 0) return Fail("illegal base64 data");
  size_t pad = 0;
  // Up to two trailing "=" are counted and cut off, so "QQ==" returns the single byte 'A'.
  for (size_t i = text.size(); i > 0 && text[i - 1] == '=' && pad < 2; --i) ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // Different lengths return at once; only contents of equal length are compared without an early
  // exit.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    // Without randomness nothing secure can go on; this never happens on a working system.
    throw std::runtime_error("RAND_bytes failed");
  }
  return out;
}

std::string AESGCMSeal(const AESKey& key, std::string_view plaintext, std::string_view aad) {
  // GCM requires that a nonce never repeat under one key; a fresh random 12-byte nonce on each
  // call serves that rule.
  std::string nonce = RandomBytes(kNonceLen);
  std::string out = nonce;
  out.resize(kNonceLen + plaintext.size() + kTagLen);
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  auto* dst = reinterpret_cast<unsigned char*>(out.data()) + kNonceLen;
  EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), U(nonce));
  // With a null output, aad is only authenticated, not encrypted; it must be fed before the
  // plaintext.
  EVP_EncryptUpdate(ctx.get(), nullptr, &len, U(aad), static_cast<int>(aad.size()));
  EVP_EncryptUpdate(ctx.get(), dst, &len, U(plaintext), static_cast<int>(plaintext.size()));
  EVP_EncryptFinal_ex(ctx.get(), dst + len, &len);
  // The tag goes right after the ciphertext, so a 5-byte plaintext seals to 12 + 5 + 16 = 33
  // bytes.
  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLen, dst + plaintext.size());
  return out;
}

Result<std::string> AESGCMOpen(const AESKey& key, std::string_view sealed, std::string_view aad) {
  if (sealed.size() < kNonceLen + kTagLen) return Fail("sealed value is too short");
  std::string_view nonce = sealed.substr(0, kNonceLen);
  std::string_view body = sealed.substr(kNonceLen, sealed.size() - kNonceLen - kTagLen);
  std::string tag(sealed.substr(sealed.size() - kTagLen));
  std::string out(body.size(), '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), U(nonce));
  EVP_DecryptUpdate(ctx.get(), nullptr, &len, U(aad), static_cast<int>(aad.size()));
  EVP_DecryptUpdate(ctx.get(), dst, &len, U(body), static_cast<int>(body.size()));
  // The expected tag must be set before the final step, which compares it; a wrong key, nonce or
  // aad, or any altered byte, makes that step fail.
  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, tag.data());
  // out already holds decrypted bytes at this point, but it is returned only when the tag matches.
  if (EVP_DecryptFinal_ex(ctx.get(), dst + len, &len) != 1) {
    return Fail("message authentication failed");
  }
  return out;
}

}  // namespace modulon::crypto
