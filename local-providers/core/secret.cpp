/*
 * Keeps secret bytes and text in heap buffers that are overwritten before they are freed.
 * `SecretBytes` owns such a buffer; `SecretString` builds on it, with one extra byte for a closing
 * zero and its own length. Moving hands over the buffer and empties the source, while a copy takes
 * an explicit `clone`.
 */
#include "local-providers/core/secret.hpp"

#include <openssl/crypto.h>

#include <cstring>
#include <utility>

namespace orv {

void secure_wipe(void* data, std::size_t size) noexcept {
  // Unlike a plain `memset` before a free, `OPENSSL_cleanse` is not optimised away.
  if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

void wipe_string(std::string& text) noexcept {
  // Growing to the capacity never reallocates and makes every byte of the
  // buffer part of the string, so the wipe covers what earlier, longer
  // contents left behind.
  text.resize(text.capacity());
  secure_wipe(text.data(), text.size());
  text.clear();
}

// The trailing () zeroes the buffer, which `SecretString` relies on for its closing zero. Size 0
// allocates nothing.
SecretBytes::SecretBytes(std::size_t size) : data_(size == 0 ? nullptr : new std::uint8_t[size]()), size_(size) {}

SecretBytes::SecretBytes(std::span<const std::uint8_t> bytes) : SecretBytes(bytes.size()) {
  if (!bytes.empty()) std::memcpy(data_, bytes.data(), bytes.size());
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    // The old content is wiped before the pointer is replaced; the self-check keeps an object from
    // wiping itself.
    reset();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

SecretBytes::~SecretBytes() { reset(); }

SecretBytes SecretBytes::clone() const { return SecretBytes(span()); }

void SecretBytes::reset() noexcept {
  if (data_ != nullptr) {
    secure_wipe(data_, size_);
    delete[] data_;
  }
  data_ = nullptr;
  size_ = 0;
}

bool SecretBytes::equals(std::span<const std::uint8_t> other) const noexcept {
  if (other.size() != size_) return false;
  if (size_ == 0) return true;
  // The comparison time does not depend on where the bytes differ; only a difference in length
  // returns early.
  return CRYPTO_memcmp(data_, other.data(), size_) == 0;
}

// "abc" takes 4 bytes with `size_` 3, and the last byte stays zero.
SecretString::SecretString(std::string_view text) : bytes_(text.size() + 1), size_(text.size()) {
  if (!text.empty()) std::memcpy(bytes_.data(), text.data(), text.size());
}

SecretString SecretString::take(std::string& text) {
  SecretString result{std::string_view(text)};
  // Wiped only after the copy succeeded, so a failed allocation leaves `text` intact.
  wipe_string(text);
  return result;
}

SecretString SecretString::with_capacity(std::size_t capacity) {
  SecretString result;
  result.bytes_ = SecretBytes(capacity + 1);
  return result;
}

SecretString::SecretString(SecretString&& other) noexcept
    : bytes_(std::move(other.bytes_)), size_(std::exchange(other.size_, 0)) {}

SecretString& SecretString::operator=(SecretString&& other) noexcept {
  if (this != &other) {
    bytes_ = std::move(other.bytes_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

SecretString::~SecretString() = default;

SecretString SecretString::clone() const {
  SecretString result;
  result.bytes_ = bytes_.clone();
  result.size_ = size_;
  return result;
}

const char* SecretString::c_str() const noexcept {
  // A default-constructed, moved-from or reset string has no buffer to point to.
  if (bytes_.empty()) return "";
  return reinterpret_cast<const char*>(bytes_.data());
}

bool SecretString::append(std::string_view more) noexcept {
  if (more.empty()) return true;
  // Refuses instead of growing, so the secret never moves to another block, and a refusal changes
  // nothing. Subtracting avoids an overflow of the summed sizes.
  if (more.size() > capacity() - size_) return false;
  std::memcpy(bytes_.data() + size_, more.data(), more.size());
  size_ += more.size();
  bytes_[size_] = 0;
  return true;
}

void SecretString::reset() noexcept {
  bytes_.reset();
  size_ = 0;
}

bool SecretString::operator==(const SecretString& other) const noexcept {
  // Compares the text lengths, not the buffers, so strings of different capacity can be equal.
  if (size_ != other.size_) return false;
  if (size_ == 0) return true;
  return CRYPTO_memcmp(bytes_.data(), other.bytes_.data(), size_) == 0;
}

}  // namespace orv
