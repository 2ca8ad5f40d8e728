/*
 * Tests how device and cross-signing keys derive trust from signatures, when a device may get room
 * keys, and how key lists are stored and read back. The fixture builds raw key objects with real
 * signatures, and add and addCrossSigning parse them into the lists of a TestOwner. The parsed
 * keys ask that owner for the own user id, the sharing policy and the other keys of a chain. Tests
 * therefore sign first, then add, then set flags on the returned reference and query.
 */
#include "matrix/src/utils/device_keys_list.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "matrix/api/utils/record.hpp"
#include "matrix/encryption/olm/olm_library.hpp"
#include "matrix/encryption/olm/pk.hpp"
#include "matrix/encryption/utils/json_signing.hpp"
#include "matrix/src/database/encryption_storage.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/store_test_support.hpp"

namespace matrix {
namespace {

using nlohmann::json;
using tandrel::async::Future;
using tandrel::testing::runUntilComplete;

const std::string me = "@me:x";
const std::string bob = "@bob:x";
const std::string eve = "@eve:x";

// The account side of the keys: the lists it holds and what it stores.
class TestOwner : public DeviceKeysOwner {
 public:
  std::optional<std::string> ownUserId() const override { return me; }
  bool encryptionEnabled() const override { return enabled; }
  ShareKeysWith keySharingPolicy() const override { return policy; }
  // An unknown user gives null instead of a new empty list; the setters rely on this to notice
  // that there is nothing to store.
  const DeviceKeysList* deviceKeysListOf(const std::string& userId) const override {
    const auto found = lists.find(userId);
    return found == lists.end() ? nullptr : &found->second;
  }
  Future<void> storeDeviceKeysList(const DeviceKeysList& list) override {
    // Keeps the list as JSON at the moment of the call, so later changes to the list do not alter
    // earlier entries.
    stored.push_back(list.toJson());
    co_return;
  }

  // Creates the user's list on first use, bound to this owner, and returns the same one
  // afterwards. A std::map does not move its elements, so the reference survives adding other
  // users and ends with lists.clear().
  DeviceKeysList& list(const std::string& userId) { return lists.try_emplace(userId, userId, *this).first->second; }

  // Switched off, it makes signature chains fail even for keys whose signatures are valid.
  bool enabled = true;
  ShareKeysWith policy = ShareKeysWith::all;
  std::map<std::string, DeviceKeysList> lists;
  // One entry per store call, oldest first, so back() is the latest state.
  std::vector<json> stored;
};

// A signing key pair and the key object it stands for.
struct Key {
  olm::PkSigning pair = olm::PkSigning::create();
  json object;
  std::string id;  // the device id or the public key

  // Signs the object as it stands and files the signature under the signer's user and key id.
  // Signatures can be added one after another without spoiling earlier ones, but changing a signed
  // field afterwards, as the forged device does, makes them invalid.
  void signBy(const std::string& signer, const Key& by) {
    object["signatures"][signer]["ed25519:" + by.id] = by.pair.sign(signingText(object));
  }
};

class DeviceKeysTest : public ::testing::Test {
 public:
  // Runs before each test body, so the library is ready when the body creates its first signing
  // pair.
  void SetUp() override { olm::initOlmLibrary(); }

  // Builds a device whose ed25519 key is real, because signatures are checked against it, while
  // its curve25519 key is mere text. It is self-signed by default, since a device without a valid
  // self-signature counts as blocked and would fail for the wrong reason.
  Key device(const std::string& user, const std::string& deviceId, bool selfSigned = true) {
    Key key;
    key.id = deviceId;
    key.object = {{"user_id", user},
                  {"device_id", deviceId},
                  {"algorithms", {"m.olm.v1.curve25519-aes-sha2", "m.megolm.v1.aes-sha2"}},
                  {"keys", {{"curve25519:" + deviceId, "curve-" + deviceId}, {"ed25519:" + deviceId, key.pair.publicKey()}}}};
    if (selfSigned) key.signBy(user, key);
    return key;
  }
  // A cross-signing key has no device id, so its public key serves as both id and value. It gets
  // no signature here; tests add the links they need.
  Key crossSigning(const std::string& user, const std::string& usage) {
    Key key;
    key.id = key.pair.publicKey();
    key.object = {{"user_id", user}, {"usage", {usage}}, {"keys", {{"ed25519:" + key.id, key.id}}}};
    return key;
  }
  // Parses the object into the list of the user it names, replacing a key with the same id. The
  // reference points at the key inside that list, so flags set through it are seen when other keys
  // walk their chains.
  DeviceKeys& add(const Key& key) {
    auto& list = owner.list(key.object.at("user_id"));
    return list.deviceKeys.insert_or_assign(key.id, DeviceKeys::fromMatrixDeviceKeys(
                                                          record::read<MatrixDeviceKeys>(key.object), owner))
        .first->second;
  }
  // Same as add, but files the key under its public key among the cross-signing keys.
  CrossSigningKey& addCrossSigning(const Key& key) {
    auto& list = owner.list(key.object.at("user_id"));
    return list.crossSigningKeys
        .insert_or_assign(key.id, CrossSigningKey::fromMatrixCrossSigningKey(
                                      record::read<MatrixCrossSigningKey>(key.object), owner))
        .first->second;
  }

  TestOwner owner;
};

// Each world is built fresh; `expected` is what the key under test answers.
TEST_F(DeviceKeysTest, SignatureChainsByCase) {
  struct Case {
    std::string what;
    // The returned reference points into owner.lists, so it is valid until the next case clears
    // them.
    std::function<const SignableKey&(DeviceKeysTest&)> build;
    // The two answers can differ: a signature by a directly verified device makes a key verified,
    // but crossSigned stays false without cross-signing keys, as in the "OLD" and "NEW" case.
    bool verified;
    bool crossSigned;
  };
  const std::vector<Case> cases = {
      {"own device under the own directly verified master key",
       [](DeviceKeysTest& t) -> const SignableKey& {
         // The chain runs from the master key over the self-signing key to PHONE. Just the master
         // key is marked as verified, so the device's trust has to come through both signatures.
         auto master = t.crossSigning(me, "master");
         auto selfSigning = t.crossSigning(me, "self_signing");
         auto device = t.device(me, "PHONE");
         selfSigning.signBy(me, master);
         device.signBy(me, selfSigning);
         t.addCrossSigning(master).directlyVerified = true;
         t.addCrossSigning(selfSigning);
         return t.add(device);
       },
       true, true},
      {"another user's device through my user-signing key",
       [](DeviceKeysTest& t) -> const SignableKey& {
         // The longest chain, four signatures from the own master key: to the own user-signing
         // key, to bob's master key, to bob's self-signing key, to LAPTOP. None of bob's keys is
         // verified directly.
         auto myMaster = t.crossSigning(me, "master");
         auto myUserSigning = t.crossSigning(me, "user_signing");
         auto bobMaster = t.crossSigning(bob, "master");
         auto bobSelfSigning = t.crossSigning(bob, "self_signing");
         auto bobDevice = t.device(bob, "LAPTOP");
         myUserSigning.signBy(me, myMaster);
         bobMaster.signBy(me, myUserSigning);
         bobSelfSigning.signBy(bob, bobMaster);
         bobDevice.signBy(bob, bobSelfSigning);
         t.addCrossSigning(myMaster).directlyVerified = true;
         t.addCrossSigning(myUserSigning);
         t.addCrossSigning(bobMaster);
         t.addCrossSigning(bobSelfSigning);
         return t.add(bobDevice);
       },
       true, true},
      {"two devices signing each other, neither verified",
       [](DeviceKeysTest& t) -> const SignableKey& {
         // The signatures form a circle, so the walk must notice keys it has already visited and
         // end with no trust instead of recursing for ever.
         auto one = t.device(bob, "ONE");
         auto two = t.device(bob, "TWO");
         one.signBy(bob, two);
         two.signBy(bob, one);
         t.add(two);
         return t.add(one);
       },
       false, false},
      {"signed by a verified key of a third user",
       [](DeviceKeysTest& t) -> const SignableKey& {
         // The signature is valid and its key is verified, yet eve is neither bob nor this
         // account, so her trust does not pass to bob's device.
         auto eveDevice = t.device(eve, "EVE");
         auto bobDevice = t.device(bob, "BOB");
         bobDevice.signBy(eve, eveDevice);
         t.add(eveDevice).directlyVerified = true;
         return t.add(bobDevice);
       },
       false, false},
      {"signed by a directly verified device of its own user",
       [](DeviceKeysTest& t) -> const SignableKey& {
         auto verifiedDevice = t.device(bob, "OLD");
         auto device = t.device(bob, "NEW");
         device.signBy(bob, verifiedDevice);
         t.add(verifiedDevice).directlyVerified = true;
         return t.add(device);
       },
       true, false},
      {"a blocked link, and another valid path",
       [](DeviceKeysTest& t) -> const SignableKey& {
         // The blocked signer is also directly verified, so the block has to win over that flag.
         // It rules out its own link only; the search must go on and find OTHER.
         auto blocked = t.device(bob, "BLOCKED");
         auto other = t.device(bob, "OTHER");
         auto device = t.device(bob, "NEW");
         device.signBy(bob, blocked);
         device.signBy(bob, other);
         auto& blockedKey = t.add(blocked);
         blockedKey.directlyVerified = true;
         blockedKey.blockedFlag = true;
         t.add(other).directlyVerified = true;
         return t.add(device);
       },
       true, false},
      {"only a blocked link",
       [](DeviceKeysTest& t) -> const SignableKey& {
         // Same as the case before without the second signer, which shows that the trust there
         // came from OTHER alone.
         auto blocked = t.device(bob, "BLOCKED");
         auto device = t.device(bob, "NEW");
         device.signBy(bob, blocked);
         auto& blockedKey = t.add(blocked);
         blockedKey.directlyVerified = true;
         blockedKey.blockedFlag = true;
         return t.add(device);
       },
       false, false},
      {"a signature that does not match",
       [](DeviceKeysTest& t) -> const SignableKey& {
         auto verifiedDevice = t.device(bob, "OLD");
         auto device = t.device(bob, "NEW");
         // The right key signs the wrong text, and the result is filed under the right key id. The
         // signer is thus found and verified, and the mismatch alone breaks the link.
         device.object["signatures"][bob]["ed25519:OLD"] = verifiedDevice.pair.sign("something else");
         t.add(verifiedDevice).directlyVerified = true;
         return t.add(device);
       },
       false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Keys left from the previous case could lend trust to this one, as bob's devices appear in
    // several.
    owner.lists.clear();
    const auto& key = c.build(*this);
    EXPECT_EQ(key.verified(), c.verified);
    EXPECT_EQ(key.crossSigned(), c.crossSigned);
    // The same key was just queried with encryption on, so the switch has to count even after its
    // signatures were checked. It must be on again before the next case.
    owner.enabled = false;
    EXPECT_FALSE(key.hasValidSignatureChain()) << "no chain holds without encryption";
    EXPECT_FALSE(key.crossSigned());
    owner.enabled = true;
  }
}

TEST_F(DeviceKeysTest, ABadSelfSignatureBlocksTheDeviceAndGetsItNoKeys) {
  // Runs under all four policies, because even the most generous one must not send keys to a
  // device with a bad self-signature.
  for (const auto policy : {ShareKeysWith::all, ShareKeysWith::crossVerifiedIfEnabled, ShareKeysWith::crossVerified,
                            ShareKeysWith::directlyVerifiedOnly}) {
    owner.lists.clear();
    owner.policy = policy;
    // Passing false leaves the device without a self-signature.
    auto unsignedDevice = device(bob, "UNSIGNED", false);
    auto forged = device(bob, "FORGED");
    // Changed after signing, so the self-signature is present but no longer matches the content.
    forged.object["keys"]["curve25519:FORGED"] = "another identity key";
    auto& noSignature = add(unsignedDevice);
    auto& badSignature = add(forged);
    for (auto* key : {&noSignature, &badSignature}) {
      // Both flags are set in the device's favour, to show that the self-signature outweighs them:
      // the key still reports blocked and not verified.
      key->directlyVerified = true;
      key->blockedFlag = false;
      EXPECT_FALSE(key->selfSigned());
      EXPECT_FALSE(key->isValid());
      EXPECT_TRUE(key->blocked());
      EXPECT_FALSE(key->verified());
      EXPECT_FALSE(key->encryptToDevice());
    }
    // The setters refuse such a key with a logic_error, which differs from the runtime_error
    // raised when the owner has no list for the user.
    EXPECT_THROW(runUntilComplete(badSignature.setVerified(true)), std::logic_error);
    EXPECT_THROW(runUntilComplete(badSignature.setBlocked(true)), std::logic_error);
  }
}

TEST_F(DeviceKeysTest, RoomKeysFollowTheSharingPolicy) {
  // What a plain valid device, one directly verified and one signed by its
  // user's master key get, for a user with and without a master key.
  const std::vector<std::pair<ShareKeysWith, std::array<bool, 4>>> cases = {
      {ShareKeysWith::all, {true, true, true, true}},
      {ShareKeysWith::crossVerifiedIfEnabled, {true, false, false, true}},
      {ShareKeysWith::crossVerified, {false, false, false, true}},
      {ShareKeysWith::directlyVerifiedOnly, {false, false, true, false}},
  };
  for (const auto& [policy, expected] : cases) {
    SCOPED_TRACE(static_cast<int>(policy));
    owner.lists.clear();
    owner.policy = policy;
    EXPECT_EQ(add(device(eve, "LONE")).encryptToDevice(), expected[0]) << "a user without a master key";
    auto master = crossSigning(bob, "master");
    auto plain = device(bob, "PLAIN");
    auto verifiedDevice = device(bob, "VERIFIED");
    auto crossSignedDevice = device(bob, "CROSS");
    // The master key signs the device itself, with no self-signing key between them. Nobody
    // verified that master key, so crossVerified asks for the signature and not for trust in the
    // signer.
    crossSignedDevice.signBy(bob, master);
    // From here on bob counts as a user with a master key, which crossVerifiedIfEnabled depends
    // on.
    addCrossSigning(master);
    const auto& plainKey = add(plain);
    auto& verifiedKey = add(verifiedDevice);
    verifiedKey.directlyVerified = true;
    const auto& crossSignedKey = add(crossSignedDevice);
    EXPECT_EQ(plainKey.encryptToDevice(), expected[1]);
    EXPECT_EQ(verifiedKey.encryptToDevice(), expected[2]);
    EXPECT_EQ(crossSignedKey.encryptToDevice(), expected[3]);
  }
}

TEST_F(DeviceKeysTest, ARememberedFailedSignatureIsNotCheckedAgain) {
  auto verifiedDevice = device(bob, "OLD");
  auto target = device(bob, "NEW");
  target.object["signatures"][bob]["ed25519:OLD"] = verifiedDevice.pair.sign("something else");
  add(verifiedDevice).directlyVerified = true;
  auto& key = add(target);
  // This first query checks the signature and fills signatureCache, which the next lines inspect.
  EXPECT_FALSE(key.verified());
  // An assertion that stops the test, since the next line dereferences the cache.
  ASSERT_TRUE(key.signatureCache);
  EXPECT_EQ(key.signatureCache->at(bob).at("ed25519:OLD"), false);

  // The signature is right now, but the remembered answer stands.
  key.signatures[bob]["ed25519:OLD"] = verifiedDevice.pair.sign(key.signingContent());
  // Code that changes signatures has to reset the cache, or a remembered false outlives the bad
  // signature.
  EXPECT_FALSE(key.verified());
  key.signatureCache.reset();
  EXPECT_TRUE(key.verified()) << "checked afresh, it holds";
}

TEST_F(DeviceKeysTest, SettersStoreTheOwnersListAndRefuseWithoutOne) {
  auto& key = add(device(bob, "PHONE"));
  runUntilComplete(key.setBlocked(true));
  runUntilComplete(key.setVerified(true));
  // Each setter stores the list once, so two calls leave two entries.
  ASSERT_EQ(owner.stored.size(), 2u);
  // Read from the later entry, which holds both flags: verifying a blocked device does not lift
  // the block.
  const auto row = owner.stored.back().at("device_keys").at("PHONE");
  EXPECT_EQ(row.at("blocked"), true);
  EXPECT_EQ(row.at("verified"), true);

  // This key is parsed but put in no list, and the owner has none for eve, so there is nothing to
  // write.
  auto lonely = DeviceKeys::fromMatrixDeviceKeys(record::read<MatrixDeviceKeys>(device(eve, "X").object), owner);
  // Caught by hand because the message is compared as well as the type; ADD_FAILURE reports the
  // case where nothing is thrown.
  try {
    runUntilComplete(lonely.setVerified(true));
    ADD_FAILURE() << "stored without a list";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "Unable to update device keys list of @eve:x in database because client.userDeviceKeys[\"@eve:x\"] is null!");
  }
}

// Stored lists

TEST_F(DeviceKeysTest, AStoredListReadsBackWholeAndKeepsWhatItDoesNotModel) {
  // Holds the time still, so the first-use time can be compared exactly with clock->now().
  tandrel::async::ScopedFakeClock clock;
  auto master = crossSigning(bob, "master");
  auto phone = device(bob, "PHONE");
  phone.object["unsigned"] = {{"device_display_name", "Bob's phone"}};
  phone.object["extra_field"] = {{"kept", true}};
  // Signed again because extra_field was added after device() had made its self-signature.
  phone.signBy(bob, phone);
  phone.signBy(bob, master);
  auto& masterKey = addCrossSigning(master);
  // Sets since to the current time, which the stored form carries as the tick count under "tofu".
  runUntilComplete(masterKey.trustOnFirstUse(std::nullopt, false));
  add(phone).directlyVerified = true;
  auto& list = owner.list(bob);
  // Set to false because a list with skipped entries reads back as true; false shows that the
  // stored flag survived.
  list.outdated = false;

  const auto stored = list.toJson();
  const auto read = DeviceKeysList::fromJson(stored, owner);
  // Writing the list again must give the same JSON, which also covers fields the types have no
  // member for.
  EXPECT_EQ(read.toJson(), stored);
  EXPECT_FALSE(read.outdated);
  const auto& readPhone = read.deviceKeys.at("PHONE");
  EXPECT_EQ(readPhone.deviceDisplayName(), "Bob's phone");
  EXPECT_EQ(readPhone.toJson().at("extra_field"), (json{{"kept", true}}));
  EXPECT_TRUE(readPhone.isValid());
  EXPECT_EQ(read.masterKey()->since, clock->now());
  // Both lookups must return a pointer to the same key, not to equal ones.
  EXPECT_EQ(read.getKey(master.id), read.masterKey());
  EXPECT_EQ(read.selfSigningKey(), nullptr);
  EXPECT_EQ(stored.at("cross_signing_keys").at(master.id).at("tofu"), clock->now().time_since_epoch().count());
  // Signatures cover the key as sent, never this account's flags.
  EXPECT_EQ(json::parse(readPhone.signingContent()).count("verified"), 0u);
}

TEST_F(DeviceKeysTest, OneBrokenStoredDeviceKeepsTheRestAndMarksTheListOutdated) {
  add(device(bob, "GOOD"));
  addCrossSigning(crossSigning(bob, "master"));
  auto& list = owner.list(bob);
  list.outdated = false;
  auto stored = list.toJson();
  // Three kinds of damage in "content", which is itself JSON text: an object with a wrongly typed
  // field, text that does not parse, and an array in place of an object.
  stored["device_keys"]["BROKEN"] = {{"device_id", "BROKEN"}, {"content", "{\"keys\": 5}"}};
  stored["device_keys"]["NOT_JSON"] = {{"device_id", "NOT_JSON"}, {"content", "{not json"}};
  stored["cross_signing_keys"]["bad"] = {{"public_key", "bad"}, {"content", "[]"}};

  tandrel::testing::LogCapture logs;
  const auto read = DeviceKeysList::fromJson(stored, owner);
  // Stored as false, but the skipped entries turn it to true, so the list does not pass for
  // complete.
  EXPECT_TRUE(read.outdated);
  EXPECT_EQ(read.deviceKeys.size(), 1u);
  EXPECT_TRUE(read.deviceKeys.contains("GOOD"));
  EXPECT_EQ(read.crossSigningKeys.size(), 1u);
  // Two devices and one cross-signing key are dropped, each with the same title, hence three
  // warnings.
  EXPECT_EQ(logs.titles(Level::warning), std::vector<std::string>(3, "Skipping invalid user device key"));

  // Damage to the list itself cannot be skipped like a single key, so reading throws when
  // "outdated" is absent or no boolean, or when "device_keys" is an array.
  for (const auto& broken : {json{{"user_id", bob}}, json{{"user_id", bob}, {"outdated", "no"}},
                             json{{"user_id", bob}, {"outdated", false}, {"device_keys", json::array()}}}) {
    EXPECT_ANY_THROW(DeviceKeysList::fromJson(broken, owner)) << broken.dump();
  }
}

TEST_F(DeviceKeysTest, TheStoreLoadsEveryListAndAnUnreadableOneAsOutdated) {
  // Declared before the store and therefore destroyed after it.
  tandrel::testing::TempDir dir;
  auto store = runUntilComplete(MatrixSdkDatabase::init("account", SqliteDatabase::open(dir.file("a.sqlite"))));
  EncryptionStorage storage(store);
  add(device(bob, "GOOD"));
  owner.list(bob).outdated = false;
  runUntilComplete(storage.storeDeviceKeysList(bob, owner.list(bob).toJson()));
  // The storage takes this row although "outdated" is a number, so the trouble first shows when
  // the lists are loaded.
  runUntilComplete(storage.storeDeviceKeysList(eve, {{"user_id", eve}, {"outdated", 3}}));

  tandrel::testing::LogCapture logs;
  const auto lists = runUntilComplete(loadUserDeviceKeys(storage, owner));
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_FALSE(lists.at(bob).outdated);
  EXPECT_TRUE(lists.at(bob).deviceKeys.at("GOOD").isValid());
  // The user stays in the result with an empty, outdated list, and the failure does not keep bob's
  // list from loading.
  EXPECT_TRUE(lists.at(eve).outdated);
  EXPECT_TRUE(lists.at(eve).deviceKeys.empty());
  EXPECT_EQ(logs.titles(Level::warning), std::vector<std::string>{"Unable to parse device keys list for @eve:x"});
  runUntilComplete(store->close());
}

TEST_F(DeviceKeysTest, OlderTablesConvertToTheStoredList) {
  auto phone = device(bob, "PHONE");
  auto master = crossSigning(bob, "master");
  // In the older form each key is a row: "content" holds the key as sent, and the account's own
  // flags stand beside it. The second row's content lacks all key fields, so it is skipped.
  const std::vector<json> devices = {
      {{"user_id", bob}, {"device_id", "PHONE"}, {"content", phone.object.dump()}, {"verified", true},
       {"blocked", false}, {"last_active", 1234}},
      {{"user_id", bob}, {"device_id", "BROKEN"}, {"content", "{}"}}};
  const std::vector<json> crossSigningRows = {
      {{"user_id", bob}, {"public_key", master.id}, {"content", master.object.dump()}, {"verified", false}}};
  tandrel::testing::LogCapture logs;
  // The row says outdated is false, so the true found below comes from the skipped device.
  const auto converted = convertLegacyDeviceKeysList({{"client_id", nullptr}, {"user_id", bob}, {"outdated", false}},
                                                     devices, crossSigningRows);
  const auto list = DeviceKeysList::fromJson(converted, owner);
  EXPECT_TRUE(list.outdated) << "a row was skipped";
  EXPECT_EQ(list.deviceKeys.at("PHONE").directlyVerified, true);
  // The stored number passes through unscaled: 1234 in the row is 1234 ticks here.
  EXPECT_EQ(list.deviceKeys.at("PHONE").lastActive.time_since_epoch().count(), 1234);
  EXPECT_FALSE(list.deviceKeys.contains("BROKEN"));
  // Older rows hold no first-use time, so since stays empty and "tofu" is left out, not written as
  // null.
  EXPECT_EQ(list.masterKey()->since, std::nullopt);
  EXPECT_EQ(converted.at("cross_signing_keys").at(master.id).count("tofu"), 0u);
  EXPECT_EQ(logs.titles(Level::warning), std::vector<std::string>{"Skipping invalid user device key"});
}

}  // namespace
}  // namespace matrix
