// Megolm and Olm pre-key decryption through the layer beside the bare libolm
// calls on the same ciphertexts, in the same run. The layer checks its input
// and wipes its buffers; it should keep at least 95% of the bare rate.
//
// Both paths size the plaintext buffer from the message's decoded length, so
// the comparison is of the layer's own cost and not of a second parse.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <olm/olm.h>

#include "matrix/encryption/olm/account.hpp"
#include "matrix/encryption/olm/group_session.hpp"
#include "matrix/encryption/olm/olm_library.hpp"

namespace {

using namespace matrix::olm;

// Number of messages in the Megolm fixture. Both Megolm benchmarks decrypt all of them in each
// iteration, so it also scales their items-per-second figure.
constexpr std::size_t megolmMessages = 10000;
// The initialiser sets the first three bytes, and the other 29 are zero. The fixture pickles Bob's
// account with this key and both pre-key benchmarks restore it with the same key, so the three
// uses must stay in step.
constexpr std::array<std::uint8_t, 32> pickleKey{7, 7, 7};

// libolm reports failure through the same size_t that otherwise carries a length, so a result must
// pass through here before it is used as a size.
void check(std::size_t result, const char* call) {
  if (result == olm_error()) throw std::runtime_error(std::string(call) + " failed");
}

// A room message as the sending pipeline builds its plaintext.
std::string plaintext(std::size_t i) {
  return R"({"content":{"body":"message number )" + std::to_string(i) +
         R"( with a few more words in it, as a chat line has","msgtype":"m.text"},"type":"m.room.message","room_id":"!benchroom:example.org"})";
}

struct MegolmFixture {
  std::string sessionKey;
  std::vector<std::string> ciphertexts;

  // Built on the first call and shared afterwards. The benchmarks call it before their timing
  // loop, so the encryption is not measured.
  static const MegolmFixture& get() {
    static const MegolmFixture fixture = [] {
      initOlmLibrary();
      MegolmFixture made;
      auto outbound = OutboundGroupSession::create();
      // Taken before the first encrypt, because a session key only opens messages from its own
      // ratchet position onwards. Exported after the loop, it would open none of the ciphertexts.
      made.sessionKey = outbound.sessionKey();
      for (std::size_t i = 0; i < megolmMessages; ++i) made.ciphertexts.push_back(outbound.encrypt(plaintext(i)));
      return made;
    }();
    return fixture;
  }
};

void megolmDecryptRaw(benchmark::State& state) {
  const auto& fixture = MegolmFixture::get();
  std::vector<std::uint8_t> memory(olm_inbound_group_session_size());
  std::vector<std::uint8_t> message;
  std::vector<std::uint8_t> output;
  for (auto _ : state) {
    // The session lives inside memory, which must outlive it. It is set up anew in each iteration,
    // inside the timed part, just as the layer's benchmark creates its session there.
    auto* session = olm_inbound_group_session(memory.data());
    check(olm_init_inbound_group_session(session, reinterpret_cast<const std::uint8_t*>(fixture.sessionKey.data()),
                                         fixture.sessionKey.size()),
          "olm_init_inbound_group_session");
    for (const auto& ciphertext : fixture.ciphertexts) {
      // libolm decodes the base64 in place and destroys its input, so each call gets a fresh copy
      // and the shared fixture stays intact.
      message.assign(ciphertext.begin(), ciphertext.end());
      // Four base64 characters carry three bytes, so a 400-character message decodes to 300 bytes.
      // The plaintext is only part of those, so the buffer is large enough.
      output.resize(message.size() * 3 / 4);
      std::uint32_t index = 0;
      const auto length =
          olm_group_decrypt(session, message.data(), message.size(), output.data(), output.size(), &index);
      check(length, "olm_group_decrypt");
      // The output is not null-terminated and the buffer may be longer than the text, so the
      // string is built from the returned length.
      std::string text(reinterpret_cast<const char*>(output.data()), length);
      benchmark::DoNotOptimize(text);
    }
    olm_clear_inbound_group_session(session);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(megolmMessages));
}
BENCHMARK(megolmDecryptRaw)->Unit(benchmark::kMillisecond);

void megolmDecryptLayer(benchmark::State& state) {
  const auto& fixture = MegolmFixture::get();
  for (auto _ : state) {
    auto session = InboundGroupSession::create(fixture.sessionKey);
    for (const auto& ciphertext : fixture.ciphertexts) {
      auto decrypted = session.decrypt(ciphertext);
      benchmark::DoNotOptimize(decrypted);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(megolmMessages));
}
BENCHMARK(megolmDecryptLayer)->Unit(benchmark::kMillisecond);

// Bob with as many one-time keys as an account holds, and one pre-key
// message from a new session of Alice's for each.
struct PreKeyFixture {
  std::string bobPickle;
  std::string aliceIdentityKey;
  std::vector<std::string> preKeyBodies;

  // Alice's sessions use only Bob's public keys, so his account still holds each private one-time
  // key when it is pickled at the end.
  static const PreKeyFixture& get() {
    static const PreKeyFixture fixture = [] {
      initOlmLibrary();
      PreKeyFixture made;
      auto alice = Account::create();
      auto bob = Account::create();
      bob.generateOneTimeKeys(bob.maxNumberOfOneTimeKeys());
      made.aliceIdentityKey = alice.identityKeys().curve25519;
      const auto bobKey = bob.identityKeys().curve25519;
      for (const auto& [id, key] : bob.oneTimeKeys()) {
        auto session = alice.createOutboundSession(bobKey, key);
        // A session that has had no reply yet sends pre-key messages, which is what makes this
        // body usable for creating Bob's side. The index is the count so far, so the texts are
        // numbered from 0.
        made.preKeyBodies.push_back(session.encrypt(plaintext(made.preKeyBodies.size())).body);
      }
      made.bobPickle = bob.pickle(pickleKey);
      return made;
    }();
    return fixture;
  }
};

void olmPreKeyDecryptRaw(benchmark::State& state) {
  const auto& fixture = PreKeyFixture::get();
  std::vector<std::uint8_t> accountMemory(olm_account_size());
  std::vector<std::uint8_t> sessionMemory(olm_session_size());
  std::string pickle;
  std::vector<std::uint8_t> message;
  std::vector<std::uint8_t> output;
  for (auto _ : state) {
    // Each iteration uses up the account's one-time keys, so the account is restored from the
    // pickle every time, with the clock stopped.
    state.PauseTiming();
    auto* account = olm_account(accountMemory.data());
    // Unpickling overwrites its input buffer, hence the copy of the shared pickle.
    pickle = fixture.bobPickle;
    check(olm_unpickle_account(account, pickleKey.data(), pickleKey.size(), pickle.data(), pickle.size()),
          "olm_unpickle_account");
    state.ResumeTiming();
    for (const auto& body : fixture.preKeyBodies) {
      auto* session = olm_session(sessionMemory.data());
      message.assign(body.begin(), body.end());
      check(olm_create_inbound_session_from(session, account, fixture.aliceIdentityKey.data(),
                                            fixture.aliceIdentityKey.size(), message.data(), message.size()),
            "olm_create_inbound_session_from");
      // Creating the session has already destroyed the first copy, and decrypting needs the same
      // body again.
      message.assign(body.begin(), body.end());
      output.resize(message.size() * 3 / 4);
      const auto length = olm_decrypt(session, OLM_MESSAGE_TYPE_PRE_KEY, message.data(), message.size(),
                                      output.data(), output.size());
      check(length, "olm_decrypt");
      // Needs the session that used the key, so it has to come before that session is cleared.
      check(olm_remove_one_time_keys(account, session), "olm_remove_one_time_keys");
      std::string text(reinterpret_cast<const char*>(output.data()), length);
      benchmark::DoNotOptimize(text);
      // The next body builds its session in the same memory.
      olm_clear_session(session);
    }
    state.PauseTiming();
    olm_clear_account(account);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(fixture.preKeyBodies.size()));
}
BENCHMARK(olmPreKeyDecryptRaw)->Unit(benchmark::kMillisecond);

void olmPreKeyDecryptLayer(benchmark::State& state) {
  const auto& fixture = PreKeyFixture::get();
  for (auto _ : state) {
    state.PauseTiming();
    auto bob = Account::fromPickle(fixture.bobPickle, pickleKey);
    state.ResumeTiming();
    for (const auto& body : fixture.preKeyBodies) {
      auto result = bob.createInboundSession(fixture.aliceIdentityKey, body);
      benchmark::DoNotOptimize(result.plaintext);
    }
    state.PauseTiming();
    {
      // Takes the account over from bob and is destroyed at the inner brace, while the clock is
      // stopped. Left in bob, the account would be released at the end of the loop body, after
      // timing has resumed.
      auto done = std::move(bob);
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(fixture.preKeyBodies.size()));
}
BENCHMARK(olmPreKeyDecryptLayer)->Unit(benchmark::kMillisecond);

}  // namespace
