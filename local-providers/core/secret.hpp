// Buffers for key material, API keys, proxy passwords and opened request
// bodies. The whole allocation is wiped (OPENSSL_cleanse) before it is
// released, the size is fixed at construction so nothing reallocates behind
// the owner's back, and there is no printing, streaming or implicit copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace orv {

// Overwrites `size` bytes at `data` with zeros in a way the compiler keeps.
void secure_wipe(void* data, std::size_t size) noexcept;
// Wipes the whole buffer of a std::string (its capacity, not only its size)
// and leaves it empty. For texts that passed through ordinary strings.
void wipe_string(std::string& text) noexcept;

class SecretBytes {
 public:
  SecretBytes() noexcept = default;
  explicit SecretBytes(std::size_t size);  // zero-filled
  explicit SecretBytes(std::span<const std::uint8_t> bytes);
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes();

  SecretBytes clone() const;  // an explicit copy

  std::uint8_t* data() noexcept { return data_; }
  const std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::span<std::uint8_t> span() noexcept { return {data_, size_}; }
  std::span<const std::uint8_t> span() const noexcept { return {data_, size_}; }
  std::uint8_t& operator[](std::size_t i) noexcept { return data_[i]; }
  const std::uint8_t& operator[](std::size_t i) const noexcept { return data_[i]; }

  // Wipes and frees now; the value becomes empty.
  void reset() noexcept;

  // Constant-time comparison of equal-length buffers; different lengths compare unequal.
  bool equals(std::span<const std::uint8_t> other) const noexcept;

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// UTF-8 text with the same guarantees. Its capacity is fixed when it is made;
// `append` refuses (returns false) rather than reallocating.
class SecretString {
 public:
  SecretString() noexcept = default;
  explicit SecretString(std::string_view text);
  // Takes over `text` and wipes the string it came from.
  static SecretString take(std::string& text);
  static SecretString with_capacity(std::size_t capacity);
  SecretString(const SecretString&) = delete;
  SecretString& operator=(const SecretString&) = delete;
  SecretString(SecretString&& other) noexcept;
  SecretString& operator=(SecretString&& other) noexcept;
  ~SecretString();

  SecretString clone() const;

  std::string_view view() const noexcept { return {reinterpret_cast<const char*>(bytes_.data()), size_}; }
  const char* c_str() const noexcept;  // NUL-terminated
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return bytes_.size() == 0 ? 0 : bytes_.size() - 1; }
  bool empty() const noexcept { return size_ == 0; }
  bool append(std::string_view more) noexcept;
  void reset() noexcept;

  bool operator==(const SecretString& other) const noexcept;

 private:
  SecretBytes bytes_;  // capacity + 1 for the terminating NUL
  std::size_t size_ = 0;
};

}  // namespace orv
