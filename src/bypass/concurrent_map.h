// A map from text keys whose single operations are atomic: look up, store,
// look up and remove, store if absent. Safe for concurrent use; no lock is
// held once an operation returns.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

namespace halvoran::bypass {

template <typename V>
class ConcurrentMap {
 public:
  std::optional<V> Load(std::string_view key) const {
    std::shared_lock lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }

  bool Contains(std::string_view key) const {
    std::shared_lock lock(mu_);
    return map_.find(key) != map_.end();
  }

  void Store(std::string_view key, V value) {
    std::unique_lock lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) {
      map_.emplace(std::string(key), std::move(value));
    } else {
      it->second = std::move(value);
    }
  }

  // Removes the entry and returns its value; none when there was none.
  std::optional<V> LoadAndDelete(std::string_view key) {
    std::unique_lock lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    std::optional<V> v(std::move(it->second));
    map_.erase(it);
    return v;
  }

  // Stores `value` when the key is absent and returns none; otherwise leaves
  // the map as it is and returns the value already stored.
  std::optional<V> LoadOrStore(std::string_view key, V value) {
    std::unique_lock lock(mu_);
    auto it = map_.find(key);
    if (it != map_.end()) return it->second;
    map_.emplace(std::string(key), std::move(value));
    return std::nullopt;
  }

  void Delete(std::string_view key) {
    std::unique_lock lock(mu_);
    auto it = map_.find(key);
    if (it != map_.end()) map_.erase(it);
  }

  size_t Size() const {
    std::shared_lock lock(mu_);
    return map_.size();
  }

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, V, std::less<>> map_;
};

}  // namespace halvoran::bypass
