#pragma once
// A bounded list of notices on their way to one consumer that keeps a storm small: a
// notice that only carries a latest value (a parameter's value, "this property
// changed") replaces the most recent notice of its key when that one is of the same
// sort, keeping its place; every other notice is appended in order. Once the list
// holds `capacity` entries, notices that merge nowhere are dropped until the consumer
// takes the list.
//
// Not synchronised: the owner guards it (notices come from any thread).

#include <cstddef>
#include <map>
#include <utility>
#include <vector>

namespace orvane {

template <class Key, class Item>
class CoalescingList {
 public:
  enum class Added { Appended, Merged, Dropped };

  explicit CoalescingList(std::size_t capacity) : capacity_(capacity) {}

  /// Adds `item` under `key`. `latest` marks a notice that carries only a latest value:
  /// it merges into the key's most recent entry when that one is `latest` too.
  Added add(const Key& key, Item item, bool latest) {
    const auto found = last_.find(key);
    if (latest && found != last_.end() && entries_[found->second].latest) {
      entries_[found->second].item = std::move(item);
      return Added::Merged;
    }
    if (entries_.size() >= capacity_) return Added::Dropped;
    last_.insert_or_assign(key, entries_.size());
    entries_.push_back(Entry{std::move(item), latest});
    return Added::Appended;
  }

  /// Everything added since the last `take`, in order; the list is empty afterwards.
  [[nodiscard]] std::vector<Item> take() {
    std::vector<Item> items;
    items.reserve(entries_.size());
    for (Entry& entry : entries_) items.push_back(std::move(entry.item));
    entries_.clear();
    last_.clear();
    return items;
  }

  [[nodiscard]] std::size_t size() const { return entries_.size(); }
  [[nodiscard]] bool empty() const { return entries_.empty(); }

 private:
  struct Entry {
    Item item;
    bool latest = false;
  };

  std::size_t capacity_;
  std::vector<Entry> entries_;
  std::map<Key, std::size_t> last_;  // index of each key's most recent entry
};

}  // namespace orvane
