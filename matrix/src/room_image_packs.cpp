// Room: the emote and sticker packs usable in a room.

#include <algorithm>
#include <set>

#include "matrix/src/client.hpp"
#include "matrix/src/room.hpp"
#include "matrix/src/utils/slugify.hpp"

namespace matrix {

namespace {

constexpr const char* kUserEmotes = "im.ponies.user_emotes";
constexpr const char* kEmoteRooms = "im.ponies.emote_rooms";
constexpr const char* kRoomEmotes = "im.ponies.room_emotes";

using ImagePacks = nlohmann::ordered_map<std::string, ImagePackContent>;

// Gathers images under slugs and takes each address once. The first source to offer an address
// wins, so the order of the add calls decides where an image appears.
class PackCollector {
 public:
  explicit PackCollector(ImagePackUsage usage) : usage_(usage) {}

  // A null event is ignored, which lets callers pass the outcome of a lookup straight in.
  void add(const BasicEvent* event, const Room* room, const std::string& slugText) {
    if (!event) return;
    const auto source = parsedImagePackContent(*event);
    // Texts that give the same slug share one entry; there a later image with the same code
    // replaces the earlier one.
    const auto slug = slugify(slugText);
    for (const auto& [code, image] : source.images) {
      auto url = image.url.toString();
      if (seenUrls_.contains(url)) continue;
      // The image's own usage outweighs that of its pack, and with neither set it fits any
      // request. An image marked as emoticon in a sticker pack is therefore found when emoticons
      // are asked for.
      const auto& usage = image.usage ? image.usage : source.pack.usage;
      if (usage && std::find(usage->begin(), usage->end(), usage_) == usage->end()) continue;
      // Reached only by an image that passed, so a pack without a fitting one leaves no empty
      // entry.
      entryFor(slug, source.pack, room).images[code] = image;
      // Marked after the usage check, so an image refused here can still come from a later pack.
      seenUrls_.insert(std::move(url));
    }
  }

  // Moves the packs out, so this is the last call on a collector.
  ImagePacks take() { return std::move(packs_); }

 private:
  // An entry keeps the pack data of the source that created it.
  ImagePackContent& entryFor(const std::string& slug, const ImagePackPackContent& source,
                             const Room* room) {
    const auto found = packs_.find(slug);
    if (found != packs_.end()) return found->second;
    ImagePackContent entry;
    // The user's own pack comes without a room, so if it has no name it shows its slug.
    entry.pack.displayName = source.displayName ? source.displayName
                             : room             ? room->getLocalizedDisplayname()
                                                : slug;
    entry.pack.avatarUrl = source.avatarUrl ? source.avatarUrl
                           : room           ? room->avatar()
                                            : std::nullopt;
    entry.pack.attribution = source.attribution;
    return packs_.emplace(slug, std::move(entry)).first->second;
  }

  ImagePackUsage usage_;
  std::set<std::string> seenUrls_;
  ImagePacks packs_;
};

const BasicEvent* findEvent(const std::map<std::string, BasicEvent>& events,
                            const std::string& type) {
  const auto found = events.find(type);
  return found == events.end() ? nullptr : &found->second;
}

// The packs of other rooms the user enabled for use everywhere.
void addEmoteRooms(PackCollector& collector, const Client& client) {
  const auto* emoteRooms = findEvent(client.accountData, kEmoteRooms);
  // Account data is free-form JSON, so each level is checked before it is walked, and a wrong
  // shape just adds nothing.
  if (!emoteRooms || !emoteRooms->content.is_object()) return;
  const auto rooms = emoteRooms->content.find("rooms");
  if (rooms == emoteRooms->content.end() || !rooms->is_object()) return;
  for (const auto& [roomId, stateKeys] : rooms->items()) {
    const auto room = client.getRoomById(roomId);
    if (!room || !stateKeys.is_object()) continue;
    for (const auto& [stateKey, ignored] : stateKeys.items()) {
      const auto pack = room->getState(kRoomEmotes, stateKey);
      // The room id keeps packs of rooms with equal names apart. A room named Cats with state key
      // pets gives Cats-pets- and the id; with an empty key it is Cats- and the id.
      collector.add(pack.get(), room.get(),
                    room->getLocalizedDisplayname() + "-" +
                        (stateKey.empty() ? "" : stateKey + "-") + roomId);
    }
  }
}

}  // namespace

// The order is the user's pack, the enabled rooms, then this room. An image that is in both the
// user's pack and the room's is therefore listed under the user's.
ImagePacks Room::getImagePacks(ImagePackUsage usage) const {
  PackCollector collector(usage);
  // A room whose client is gone still offers its own packs.
  if (hasClient()) {
    const auto& owner = client();
    collector.add(findEvent(owner.accountData, kUserEmotes), nullptr, "user");
    addEmoteRooms(collector, owner);
  }
  if (const auto packs = states.find(kRoomEmotes); packs != states.end()) {
    for (const auto& [stateKey, pack] : packs->second) {
      collector.add(pack.get(), this, stateKey.empty() ? "room" : stateKey);
    }
  }
  return collector.take();
}

EmotePacks Room::getImagePacksFlat() const {
  EmotePacks flat;
  // Asks for emoticons only, so images meant just for stickers are left out.
  for (const auto& [slug, pack] : getImagePacks(ImagePackUsage::emoticon)) {
    EmotePack codes;
    for (const auto& [code, image] : pack.images) codes.emplace_back(code, image.url.toString());
    flat.emplace_back(slug, std::move(codes));
  }
  return flat;
}

}  // namespace matrix
