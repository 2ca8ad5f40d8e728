// A 50 MB attachment encrypted and decrypted, beside the bare libcrypto cost
// of the same work on the same bytes: AES-256-CTR over them and SHA-256 of
// the ciphertext. Both attachment paths should stay within 1.2x of it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <stdexcept>

#include <openssl/evp.h>

#include "matrix/encryption/utils/encrypted_file.hpp"

namespace {

using matrix::Bytes;

// Must stay within the range of int, because EVP_EncryptUpdate takes its length as one.
constexpr std::size_t fileSize = 50 * 1000 * 1000;
constexpr std::array<std::uint8_t, 32> key = {0x7e, 0x24, 0x2b, 0x11, 0x70, 0x72, 0x35, 0x3a, 0x45, 0x59, 0x80,
                                              0x8b, 0xe1, 0x35, 0x21, 0x46, 0xbe, 0x21, 0xcc, 0x69, 0x57, 0x52,
                                              0xbb, 0xa3, 0xcd, 0xb7, 0x3e, 0x7f, 0x61, 0xd9, 0x77, 0x4e};
// Only the first eight bytes are given; the rest are zero, so the block counter starts at 0 in the
// low half. The file has 50,000,000 / 16 = 3,125,000 blocks, far too few to carry into the upper
// half.
constexpr std::array<std::uint8_t, 16> counterBlock = {0x48, 0x65, 0xb5, 0x38, 0xdc, 0x41, 0x84, 0x19};

// A xorshift generator with a fixed start value, so all three benchmarks work on the same bytes.
// The start must not be zero, as shifts and XOR would then yield only zeros.
Bytes makeFile() {
  Bytes bytes(fileSize);
  std::uint32_t x = 2463534242u;
  for (auto& byte : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    byte = static_cast<std::uint8_t>(x);
  }
  return bytes;
}

// The libcrypto calls used here return 1 on success; anything else stops the benchmark with the
// call's name.
void check(int result, const char* call) {
  if (result != 1) throw std::runtime_error(std::string(call) + " failed");
}

void rawAesCtrAndSha256(benchmark::State& state) {
  auto bytes = makeFile();
  std::array<unsigned char, 32> digest{};
  for (auto _ : state) {
    auto* context = EVP_CIPHER_CTX_new();
    int written = 0;
    check(EVP_EncryptInit_ex(context, EVP_aes_256_ctr(), nullptr, key.data(), counterBlock.data()),
          "EVP_EncryptInit_ex");
    // Encrypts in place, so from the second round on the input is the previous output; the work of
    // CTR mode does not depend on the content. It has no padding either, so no final call is
    // needed.
    check(EVP_EncryptUpdate(context, bytes.data(), &written, bytes.data(), static_cast<int>(bytes.size())),
          "EVP_EncryptUpdate");
    EVP_CIPHER_CTX_free(context);
    // Runs after the encryption because the hash covers the ciphertext.
    check(EVP_Digest(bytes.data(), bytes.size(), digest.data(), nullptr, EVP_sha256(), nullptr), "EVP_Digest");
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fileSize));
}
BENCHMARK(rawAesCtrAndSha256)->Unit(benchmark::kMillisecond);

void encryptAttachment(benchmark::State& state) {
  auto bytes = makeFile();
  for (auto _ : state) {
    // The buffer is moved in and taken back below, so the loop itself copies nothing and each
    // round encrypts the previous result.
    auto file = matrix::encryptFileInPlace(std::move(bytes), key, counterBlock);
    benchmark::DoNotOptimize(file.sha256);
    bytes = std::move(file.data);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fileSize));
}
BENCHMARK(encryptAttachment)->Unit(benchmark::kMillisecond);

void decryptAttachment(benchmark::State& state) {
  const auto encrypted = matrix::encryptFileInPlace(makeFile(), key, counterBlock);
  auto bytes = encrypted.data;
  for (auto _ : state) {
    // The buffer is reused, so no allocation or page fault is timed.
    state.PauseTiming();
    // Decryption overwrote the buffer with plaintext, so the ciphertext is restored first; without
    // this the next round would fail the hash check. The copy is kept out of the timing.
    std::copy(encrypted.data.begin(), encrypted.data.end(), bytes.begin());
    state.ResumeTiming();
    auto plaintext = matrix::decryptFileInPlace({std::move(bytes), encrypted.k, encrypted.iv, encrypted.sha256});
    if (!plaintext) throw std::runtime_error("hash mismatch");
    bytes = std::move(*plaintext);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fileSize));
}
BENCHMARK(decryptAttachment)->Unit(benchmark::kMillisecond);

}  // namespace
