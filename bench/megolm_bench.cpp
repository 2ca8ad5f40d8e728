// Room messages decrypted through the client's Megolm path (the encryption's
// room-event decryption: session lookup, replay records, payload checks and
// the decrypted event) beside the bare libolm calls on the same ciphertexts,
// in the same run. The client's path should keep at least 90% of the bare
// rate.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <olm/olm.h>

#include "bench/bench_support.hpp"
#include "matrix/encryption/encryption.hpp"
#include "matrix/encryption/olm/group_session.hpp"
#include "matrix/encryption/olm/olm_library.hpp"
#include "matrix/src/database/matrix_sdk_database.hpp"
#include "matrix/src/database/sqlite_database.hpp"
#include "tests/support/memory_device_keys.hpp"

namespace {

using namespace matrix;
using namespace matrix::encryption;

// Sets up one Megolm session, encrypts kMessages texts with it, and lets two benchmarks decrypt
// the same ciphertexts. Fixture builds everything once, with stubs standing in for the network and
// the room list, and hands the session key to the client's key manager. The bare benchmark feeds
// the ciphertexts straight to libolm, while the other passes the events wrapping them to the
// Encryption object. Each iteration starts from a session rebuilt from the saved key, and both
// count messages as items, so their rates compare directly.
constexpr std::size_t kMessages = 10000;
constexpr const char* kRoom = "!benchroom:example.org";

// Stands in for the homeserver. Uploads and to-device sends complete at once, while key queries
// and claims throw. Those two are not coroutines, so they throw at the call itself instead of
// through the returned future, and an unexpected request shows up immediately.
class NoNetwork : public EncryptionTransport {
 public:
  std::string userId() const override { return "@bench:example.org"; }
  std::string deviceId() const override { return "BENCH"; }
  bool hasAccessToken() const override { return true; }
  std::string newTransactionId() override { return "txn"; }
  tandrel::async::Future<std::map<std::string, std::int64_t>> uploadKeys(std::optional<MatrixDeviceKeys>,
                                                                        std::optional<nlohmann::json>,
                                                                        std::optional<nlohmann::json>) override {
    // Reports no one-time keys held, whatever was uploaded.
    co_return std::map<std::string, std::int64_t>{{"signed_curve25519", 0}};
  }
  tandrel::async::Future<QueryKeysResponse> queryKeys(std::map<std::string, std::vector<std::string>>,
                                                      std::optional<std::int64_t>) override {
    throw std::logic_error("no key queries here");
  }
  tandrel::async::Future<ClaimKeysResponse> claimKeys(
      std::map<std::string, std::map<std::string, std::string>>) override {
    throw std::logic_error("no key claims here");
  }
  tandrel::async::Future<void> sendToDevice(std::string, std::string, JsonByUserAndDevice) override { co_return; }
};

// Knows a single encrypted room, kRoom, with no members, state or last event. Any other room id
// has no encryption algorithm.
class OneRoom : public EncryptionRoomSource {
 public:
  std::optional<std::string> encryptionAlgorithm(const std::string& roomId) const override {
    if (roomId != kRoom) return std::nullopt;
    return std::string(kMegolmAlgorithm);
  }
  std::vector<std::string> encryptedRoomIds() const override { return {kRoom}; }
  std::vector<std::string> memberIds(const std::string&, bool) const override { return {}; }
  std::optional<nlohmann::json> stateContent(const std::string&, const std::string&,
                                             const std::string&) const override {
    return std::nullopt;
  }
  std::optional<LastEvent> lastEvent(const std::string&) const override { return std::nullopt; }
  tandrel::async::Future<std::vector<std::string>> requestMemberIds(std::string,
                                                                   std::vector<Membership>) const override {
    co_return std::vector<std::string>{};
  }
};

// A room message as the sending pipeline builds its plaintext.
std::string plaintext(std::size_t i) {
  // The parenthesis before each closing quote ends the raw string and is not part of the text: i =
  // 7 yields "message number 7 with a few more words". The room_id is spelled out here, so it has
  // to be changed together with kRoom.
  return R"({"content":{"body":"message number )" + std::to_string(i) +
         R"( with a few more words in it, as a chat line has","msgtype":"m.text"},"type":"m.room.message","room_id":"!benchroom:example.org"})";
}

// Holds the client under test and its inputs. The network, rooms, device keys and store that
// Encryption is built from are declared before it, so they would also be destroyed after it.
// ciphertexts[i] and events[i] carry the same message.
struct Fixture {
  bench::TempFolder folder;
  NoNetwork network;
  OneRoom rooms;
  tandrel::testing::MemoryDeviceKeys deviceKeys;
  std::shared_ptr<MatrixSdkDatabase> store;
  std::shared_ptr<Encryption> encryption;
  std::string sessionKey;
  std::vector<std::string> ciphertexts;
  std::vector<MatrixEvent> events;

  static Fixture& get() {
    // The lambda runs on the first call only, so both benchmarks share one setup. The object is
    // never deleted and its reference stays valid until the process ends. Should the setup throw,
    // the static remains uninitialised and the next call tries again.
    static Fixture* fixture = [] {
      olm::initOlmLibrary();
      auto* made = new Fixture;
      made->store = bench::finish(MatrixSdkDatabase::init("bench", SqliteDatabase::open(made->folder.file("bench.sqlite"))));
      made->encryption = std::make_shared<Encryption>(made->network, made->rooms, made->deviceKeys, made->store);
      bench::finish(made->encryption->init(std::nullopt));
      auto outbound = olm::OutboundGroupSession::create();
      // Taken before the first encrypt, because a Megolm session key opens messages only from its
      // own ratchet index onwards. Exported after message 0, it could not decrypt that message.
      made->sessionKey = outbound.sessionKey();
      const nlohmann::json key = {{"algorithm", kMegolmAlgorithm},
                                  {"room_id", kRoom},
                                  {"session_id", outbound.id()},
                                  {"session_key", made->sessionKey}};
      // Room, session id and sender key here match what the events below carry, which ties them to
      // this session.
      bench::finish(made->encryption->keyManager().setInboundGroupSession(kRoom, outbound.id(), "senderkey", key, {}));
      for (std::size_t i = 0; i < kMessages; ++i) {
        // Every encrypt advances the ratchet, so message i gets index i, from 0 to 9,999.
        made->ciphertexts.push_back(outbound.encrypt(plaintext(i)));
        made->events.emplace_back("m.room.encrypted",
                                  nlohmann::json{{"algorithm", kMegolmAlgorithm},
                                                 {"ciphertext", made->ciphertexts.back()},
                                                 {"device_id", "SENDER"},
                                                 {"sender_key", "senderkey"},
                                                 {"session_id", outbound.id()}},
                                  "@sender:example.org", "$event" + std::to_string(i),
                                  timestampFromMilliseconds(1700000000000 + static_cast<std::int64_t>(i)),
                                  std::nullopt, kRoom);
      }
      return made;
    }();
    return *fixture;
  }
};

// libolm calls return either a result, such as a length, or the olm_error() value, so one check
// serves both the initialisation and the decryption.
void check(std::size_t result, const char* call) {
  if (result == olm_error()) throw std::runtime_error(std::string(call) + " failed");
}

void megolmRoomEventsRaw(benchmark::State& state) {
  const auto& fixture = Fixture::get();
  // libolm builds its session objects inside memory the caller supplies. The vector owns that
  // memory and is reused by every iteration.
  std::vector<std::uint8_t> memory(olm_inbound_group_session_size());
  std::vector<std::uint8_t> message;
  std::vector<std::uint8_t> output;
  for (auto _ : state) {
    auto* session = olm_inbound_group_session(memory.data());
    check(olm_init_inbound_group_session(session, reinterpret_cast<const std::uint8_t*>(fixture.sessionKey.data()),
                                         fixture.sessionKey.size()),
          "olm_init_inbound_group_session");
    for (const auto& ciphertext : fixture.ciphertexts) {
      // olm_group_decrypt overwrites its input while decoding, so it gets a fresh copy and the
      // shared ciphertext survives for the next iteration.
      message.assign(ciphertext.begin(), ciphertext.end());
      // Base64 turns 4 characters into 3 bytes, and the plaintext is shorter than the decoded
      // message: 400 characters need at most 300 bytes.
      output.resize(message.size() * 3 / 4);
      std::uint32_t index = 0;
      const auto length =
          olm_group_decrypt(session, message.data(), message.size(), output.data(), output.size(), &index);
      check(length, "olm_group_decrypt");
      // Only the first length bytes are plaintext; the output buffer is larger.
      std::string text(reinterpret_cast<const char*>(output.data()), length);
      benchmark::DoNotOptimize(text);
    }
    // Wipes the session but leaves the memory to the vector, ready for the next initialisation.
    olm_clear_inbound_group_session(session);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kMessages));
}
BENCHMARK(megolmRoomEventsRaw)->Unit(benchmark::kMillisecond);

void megolmRoomEventsThroughTheClient(benchmark::State& state) {
  auto& fixture = Fixture::get();
  const auto session = fixture.encryption->keyManager().getInboundGroupSession(kRoom, fixture.events[0].content.at("session_id"));
  for (auto _ : state) {
    // As the bare loop: a session fresh from its key, no replay records yet.
    state.PauseTiming();
    // This rebuild falls outside the timed part, whereas the bare loop times its one
    // initialisation per 10,000 messages.
    session->inboundGroupSession = std::make_shared<olm::InboundGroupSession>(olm::InboundGroupSession::create(fixture.sessionKey));
    session->indexes.clear();
    state.ResumeTiming();
    for (const auto& event : fixture.events) {
      auto decrypted = fixture.encryption->decryptRoomEventSync(kRoom, event);
      // The events go in as m.room.encrypted, so this type can only come from the decrypted
      // payload. Anything else stops the run, so failed decryptions are not counted as fast ones.
      if (decrypted.type != "m.room.message") throw std::runtime_error("not decrypted");
      benchmark::DoNotOptimize(decrypted);
    }
    // The replay records' store write, which the decryptions share.
    tandrel::async::drainMicrotasks();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kMessages));
}
BENCHMARK(megolmRoomEventsThroughTheClient)->Unit(benchmark::kMillisecond);

}  // namespace
