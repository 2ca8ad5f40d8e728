/*
 * Checks the test of a secret storage key against its stored iv and mac, and the strategies that
 * decide where such work runs. Known answers from a JSON file cover the calculation, then altered
 * inputs show what is refused. The last tests compare the isolate strategy, which works off the
 * main thread, with the dummy one, and look at the captured log to see when a fallback took place.
 */
#include "matrix/src/utils/native_implementations.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/async_test.hpp"
#include "tests/support/hex.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_files.hpp"

namespace matrix {
namespace {

using tandrel::testing::runUntilComplete;

using tandrel::testing::fromHex;

const nlohmann::json& secretStorageVectors() { return tandrel::testing::knownAnswers("secret-storage.json"); }

TEST(CheckSecretStorageKeyTest, KnownAnswerVectors) {
  const auto vectors = secretStorageVectors();
  int checked = 0;
  for (const auto& check : vectors.at("key_check")) {
    const Bytes key = fromHex(check.at("key_hex").get<std::string>());
    // Both values are tried with and without base64 padding, in all four combinations, because
    // either form has to be accepted.
    for (const char* iv : {"iv", "iv_padded"}) {
      for (const char* mac : {"mac", "mac_padded"}) {
        EXPECT_TRUE(checkSecretStorageKeyImplementation(
            {key, check.at(iv).get<std::string>(), check.at(mac).get<std::string>()}))
            << check.at("name") << " " << iv << " " << mac;
        ++checked;
      }
    }
  }
  // Keys made from a passphrase carry their check too.
  for (const auto& passphrase : vectors.at("passphrase")) {
    EXPECT_TRUE(checkSecretStorageKeyImplementation({fromHex(passphrase.at("key_hex").get<std::string>()),
                                                     passphrase.at("key_check").at("iv").get<std::string>(),
                                                     passphrase.at("key_check").at("mac").get<std::string>()}));
    ++checked;
  }
  // Without this an empty list in the vector file would let the loops pass without checking
  // anything. Two entries under key_check already give 2 * 4 = 8.
  EXPECT_GE(checked, 8);
}

TEST(CheckSecretStorageKeyTest, RefusesWrongKeysAndMalformedChecks) {
  const auto vectors = secretStorageVectors();
  const auto& wrong = vectors.at("key_check_wrong_key");
  const auto& right = vectors.at("key_check").at(0);
  const Bytes wrongKey = fromHex(wrong.at("key_hex").get<std::string>());
  const Bytes rightKey = fromHex(right.at("key_hex").get<std::string>());
  const std::string iv = right.at("iv").get<std::string>();
  const std::string mac = right.at("mac").get<std::string>();
  // The wrong key's own mac is what the wrong key computes: the check works
  // on the mac, not on the key's shape.
  EXPECT_TRUE(checkSecretStorageKeyImplementation({wrongKey, iv, wrong.at("mac").get<std::string>()}));

  struct Case {
    const char* name;
    CheckSecretStorageKeyArgs args;
  };
  std::string flippedMac = mac;
  // Picks a letter that differs from the present one and is still in the base64 alphabet, so the
  // mac stays decodable and is refused for its value.
  flippedMac[5] = flippedMac[5] == 'A' ? 'B' : 'A';
  // Malformed input has to give the answer false, as a wrong key does; an exception would fail the
  // test.
  const std::vector<Case> cases = {
      {"wrong key", {wrongKey, iv, mac}},
      {"other mac", {rightKey, iv, flippedMac}},
      {"mac cut short", {rightKey, iv, mac.substr(0, mac.size() - 1)}},
      {"empty mac", {rightKey, iv, ""}},
      {"iv not base64", {rightKey, "0wTx5MEjOTAGDT8j*sU8Zw", mac}},
      {"iv too short", {rightKey, "0wTx5MEjOTAG", mac}},
      {"empty key", {{}, iv, mac}},
  };
  for (const auto& c : cases) EXPECT_FALSE(checkSecretStorageKeyImplementation(c.args)) << c.name;
}

// The writer clears bit 63 of the iv; a reader clears it again, so an iv with
// the bit set still checks.
TEST(CheckSecretStorageKeyTest, ClearsTheHighBitOfIvByte8) {
  const auto check = secretStorageVectors().at("key_check").at(0);
  Bytes iv = fromHex(check.at("iv_hex").get<std::string>());
  // If the vector already had the bit set, setting it below would change nothing and the test
  // would prove nothing.
  ASSERT_EQ(iv[8] & 0x80, 0);
  iv[8] |= 0x80;
  gchar* encoded = g_base64_encode(iv.data(), iv.size());
  // The string takes its own copy, since the encoded text belongs to GLib and is freed on the next
  // line.
  const std::string withBit = encoded;
  g_free(encoded);
  EXPECT_TRUE(checkSecretStorageKeyImplementation(
      {fromHex(check.at("key_hex").get<std::string>()), withBit, check.at("mac").get<std::string>()}));
}

TEST(NativeImplementationsTest, StrategiesGiveTheSameAnswers) {
  const auto check = secretStorageVectors().at("key_check").at(0);
  const CheckSecretStorageKeyArgs args{fromHex(check.at("key_hex").get<std::string>()),
                                       check.at("iv").get<std::string>(), check.at("mac").get<std::string>()};
  // Atomic because the hook writes them on a worker thread while the test reads them on its own.
  std::atomic<int> hookRuns = 0;
  std::atomic<bool> hookOnMainThread = false;
  const auto mainThread = std::this_thread::get_id();
  NativeImplementationsIsolate isolate([&] {
    ++hookRuns;
    if (std::this_thread::get_id() == mainThread) hookOnMainThread = true;
  });
  NativeImplementationsDummy dummy;
  tandrel::testing::LogCapture logs;

  EXPECT_TRUE(runUntilComplete(isolate.checkSecretStorageKey(args)));
  EXPECT_TRUE(runUntilComplete(dummy.checkSecretStorageKey(args)));
  auto wrong = args;
  // Flipping one bit leaves a key of the right length, so only the mac comparison can refuse it.
  wrong.key[0] ^= 1;
  EXPECT_FALSE(runUntilComplete(isolate.checkSecretStorageKey(wrong)));
  // One run for each of the two isolate calls; the dummy call in between does not touch the hook.
  EXPECT_EQ(hookRuns, 2);
  EXPECT_FALSE(hookOnMainThread);

  // Image shrinking runs without the hook.
  EXPECT_THROW(runUntilComplete(isolate.shrinkImage({toBytes("no image"), 10, "a.png", true})),
               ImageDecodeException);
  EXPECT_EQ(hookRuns, 2);
  // Neither strategy had to fall back for these operations, so the line expected in the next test
  // must be absent here.
  EXPECT_TRUE(logs.titles(Level::debug).empty());
}

TEST(NativeImplementationsTest, MissingOperationFallsBackInlineWithADebugLine) {
  // Capturing has to begin before the call, or the line would be missed.
  tandrel::testing::LogCapture logs;
  NativeImplementationsIsolate isolate;
  // The isolate strategy has no calcImageMetadata of its own. The fallback still gives the proper
  // answer, an empty result for bytes that are no image, and names the operation in the log.
  EXPECT_FALSE(runUntilComplete(isolate.calcImageMetadata(toBytes("no image"))));
  EXPECT_EQ(logs.titles(Level::debug),
            std::vector<std::string>{"Missing implementations of Client.nativeImplementations.calcImageMetadata. "
                                     "You should consider implementing it. Fallback from "
                                     "NativeImplementations.dummy used."});
}

}  // namespace
}  // namespace matrix
