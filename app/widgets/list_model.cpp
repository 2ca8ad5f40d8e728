/*
 * Keeps the order of a list's item ids, finds an id's position through a map, and sends the change
 * notices. Insert, erase and move edit the id vector first and then give the shifted range to
 * reindex, which either repairs the map or marks it stale for indexOf to rebuild. These edits
 * neither check their indexes nor announce anything; both are left to the caller.
 */
#include "app/widgets/list_model.hpp"

namespace tandrel::app::detail {

std::optional<std::size_t> ListOrder::indexOf(ItemId id) const {
  if (indexStale_) {
    index_.clear();
    for (std::size_t i = 0; i < ids_.size(); ++i) index_.emplace(ids_[i], i);
    indexStale_ = false;
  }
  auto found = index_.find(id);
  if (found == index_.end()) return std::nullopt;
  return found->second;
}

ItemId ListOrder::insertId(std::size_t index) {
  const ItemId id = nextId_++;
  ids_.insert(ids_.begin() + static_cast<std::ptrdiff_t>(index), id);
  reindex(index, ids_.size());
  return id;
}

void ListOrder::eraseId(std::size_t index) {
  // The id has to be read before the vector loses it. A stale map needs no erase, since the next
  // look-up clears it.
  if (!indexStale_) index_.erase(ids_[index]);
  ids_.erase(ids_.begin() + static_cast<std::ptrdiff_t>(index));
  reindex(index, ids_.size());
}

// `to` counts after the erase: moving 0 to 2 in a, b, c, d gives b, c, a, d, and only places 0 to
// 2 are reindexed.
void ListOrder::moveId(std::size_t from, std::size_t to) {
  const ItemId id = ids_[from];
  ids_.erase(ids_.begin() + static_cast<std::ptrdiff_t>(from));
  ids_.insert(ids_.begin() + static_cast<std::ptrdiff_t>(to), id);
  reindex(std::min(from, to), std::max(from, to) + 1);
}

void ListOrder::reindex(std::size_t from, std::size_t to) {
  if (indexStale_) return;
  // Past a few hundred places the next look-up rebuilds it at once instead.
  if (to - from > 256) {
    indexStale_ = true;
    return;
  }
  for (std::size_t i = from; i < to; ++i) index_.insert_or_assign(ids_[i], i);
}

void ListOrder::checkIndex(std::size_t index, std::size_t limit) const {
  if (index >= limit) throw std::out_of_range("List index out of range");
}

void ListOrder::checkNotAnnouncing() const {
  if (announcing_) throw std::logic_error("A list was changed by a handler of its own change notice");
}

void ListOrder::announce(ListChange::Kind kind, std::size_t index, std::size_t to, ItemId id) {
  announcing_ = true;
  // Lowers the flag even when a handler throws; otherwise the list would refuse changes from then
  // on.
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{announcing_};
  changed_.emit(ListChange{kind, index, to, id});
}

std::vector<bool> ListOrder::longestIncreasing(const std::vector<std::size_t>& values) {
  // Patience sorting: tails[k] is the position of the smallest value that
  // ends an increasing run of length k + 1.
  std::vector<std::size_t> tails;
  // The value values.size() marks an element with none before it and ends the walk back.
  std::vector<std::size_t> previous(values.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    auto at = std::lower_bound(tails.begin(), tails.end(), values[i],
                               [&](std::size_t position, std::size_t value) { return values[position] < value; });
    if (at != tails.begin()) previous[i] = *(at - 1);
    if (at == tails.end()) {
      tails.push_back(i);
    } else {
      *at = i;
    }
  }
  std::vector<bool> in(values.size());
  // For 2, 0, 1 the tails end as positions 1 and 2; walking back from 2 marks 2 and 1, so only
  // position 0 is left out.
  for (std::size_t i = tails.empty() ? values.size() : tails.back(); i < values.size(); i = previous[i]) in[i] = true;
  return in;
}

}  // namespace tandrel::app::detail
