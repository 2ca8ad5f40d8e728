#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

// libolm's object types, opaque outside the layer's sources.
struct OlmAccount;
struct OlmSession;
struct OlmOutboundGroupSession;
struct OlmInboundGroupSession;
struct OlmSAS;
struct OlmPkSigning;
struct OlmPkEncryption;
struct OlmPkDecryption;
struct OlmUtility;

namespace matrix::olm::detail {

// Allocates the memory libolm builds an object of `size` bytes in.
void* allocateOlmMemory(std::size_t size);
// Wipes the whole memory of an object, then frees it.
void wipeAndFreeOlmMemory(void* memory, std::size_t size);

// Called with the memory of every object just wiped, before it is freed; lets
// a test see that nothing of a freed object stays behind. Null by default.
using WipedMemoryObserver = void (*)(const std::uint8_t* memory, std::size_t size);
void setWipedMemoryObserver(WipedMemoryObserver observer);

// One libolm object in memory owned by it. The destructor runs the object's
// own olm_clear_* and then wipes and frees the memory.
template <class T>
class OlmHandle {
 public:
  using Clear = std::size_t (*)(T*);

  OlmHandle(std::size_t size, T* (*init)(void*), Clear clear)
      : memory_(allocateOlmMemory(size)), size_(size), clear_(clear) {
    object_ = init(memory_);
  }
  OlmHandle(OlmHandle&& other) noexcept
      : object_(std::exchange(other.object_, nullptr)),
        memory_(std::exchange(other.memory_, nullptr)),
        size_(other.size_),
        clear_(other.clear_) {}
  OlmHandle& operator=(OlmHandle&& other) noexcept {
    if (this != &other) {
      release();
      object_ = std::exchange(other.object_, nullptr);
      memory_ = std::exchange(other.memory_, nullptr);
      size_ = other.size_;
      clear_ = other.clear_;
    }
    return *this;
  }
  OlmHandle(const OlmHandle&) = delete;
  OlmHandle& operator=(const OlmHandle&) = delete;
  ~OlmHandle() { release(); }

  T* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  void release() {
    if (!memory_) return;
    if (object_) clear_(object_);
    wipeAndFreeOlmMemory(memory_, size_);
    object_ = nullptr;
    memory_ = nullptr;
  }

  T* object_ = nullptr;
  void* memory_ = nullptr;
  std::size_t size_ = 0;
  Clear clear_ = nullptr;
};

}  // namespace matrix::olm::detail
